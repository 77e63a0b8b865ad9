#include "support/generated-sources.hpp"

#include <util/platform.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

namespace duetcast_test {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kSampleRate = 48000;
constexpr uint32_t kPacketFrames = kSampleRate / 100; // 10 ms

// One source of a generated type. The tickers are declared last: they stop before the rest goes.
class GeneratedSource {
public:
	GeneratedSource(obs_source_t *source, Generator made)
	    : source(source), generator(std::move(made)), picture(generator.width, generator.height)
	{
		if (generator.paint)
			picture_ticker =
				std::make_unique<Ticker>(std::chrono::nanoseconds(1'000'000'000 / generator.fps),
							 [this](uint64_t n) { output_picture(n); });
		if (generator.sound)
			sound_ticker = std::make_unique<Ticker>(10ms, [this](uint64_t n) { output_sound(n); });
	}

private:
	void output_picture(uint64_t n)
	{
		const uint64_t now = os_gettime_ns();
		generator.paint(picture, n, now);
		obs_source_frame frame = {};
		frame.data[0] = picture.y.data();
		frame.data[1] = picture.u.data();
		frame.data[2] = picture.v.data();
		frame.linesize[0] = picture.width;
		frame.linesize[1] = frame.linesize[2] = picture.width / 2;
		frame.width = picture.width;
		frame.height = picture.height;
		frame.format = VIDEO_FORMAT_I420;
		frame.timestamp = now;
		video_format_get_parameters(VIDEO_CS_709, VIDEO_RANGE_PARTIAL, frame.color_matrix,
					    frame.color_range_min, frame.color_range_max);
		obs_source_output_video(source, &frame);
	}

	void output_sound(uint64_t n)
	{
		// Back to back on the clock the source started on, however late a tick comes.
		const uint64_t start = first_sound_ns + n * 10'000'000ull;
		generator.sound(samples, start);
		obs_source_audio audio = {};
		audio.data[0] = reinterpret_cast<const uint8_t *>(samples.data());
		if (!generator.mono)
			audio.data[1] = audio.data[0];
		audio.frames = kPacketFrames;
		audio.speakers = generator.mono ? SPEAKERS_MONO : SPEAKERS_STEREO;
		audio.format = AUDIO_FORMAT_FLOAT_PLANAR;
		audio.samples_per_sec = kSampleRate;
		audio.timestamp = start;
		obs_source_output_audio(source, &audio);
	}

	obs_source_t *source;
	Generator generator;
	I420Picture picture;
	std::vector<float> samples = std::vector<float>(kPacketFrames);
	const uint64_t first_sound_ns = os_gettime_ns();
	std::unique_ptr<Ticker> picture_ticker;
	std::unique_ptr<Ticker> sound_ticker;
};

// A registered type's own data, alive as long as the type.
struct GeneratedType {
	std::string name;
	std::function<Generator(obs_data_t *)> make;
};

} // namespace

I420Picture::I420Picture(uint32_t width, uint32_t height)
    : width(width), height(height), y(size_t(width) * height), u(y.size() / 4), v(y.size() / 4)
{
}

void I420Picture::fill(Yuv colour)
{
	std::fill(y.begin(), y.end(), uint8_t(colour.y));
	std::fill(u.begin(), u.end(), uint8_t(colour.u));
	std::fill(v.begin(), v.end(), uint8_t(colour.v));
}

void paint_pattern(I420Picture &picture, const std::vector<Yuv> &bars, uint64_t n)
{
	const uint32_t width = picture.width, height = picture.height;
	const uint32_t count = uint32_t(bars.size()), last = count - 1;
	const auto bar_at = [&](uint32_t x) { return bars[std::min(x * count / width, last)]; };
	for (uint32_t row = 0; row < height; row++)
		for (uint32_t x = 0; x < width; x++)
			picture.y[row * width + x] = uint8_t(bar_at(x).y);
	for (uint32_t row = 0; row < height / 2; row++)
		for (uint32_t x = 0; x < width / 2; x++) {
			const Yuv &c = bar_at(x * 2);
			picture.u[row * (width / 2) + x] = uint8_t(c.u);
			picture.v[row * (width / 2) + x] = uint8_t(c.v);
		}
	const uint32_t block = 32, left = uint32_t(n * 8 % (width - block)), top = height - 2 * block;
	for (uint32_t row = top; row < top + block; row++)
		std::fill_n(&picture.y[row * width + left], block, uint8_t(235));
}

SoundWriter sine_sound(double frequency)
{
	return [frequency, written = uint64_t(0)](std::vector<float> &samples, uint64_t) mutable {
		for (float &sample : samples)
			sample = float(0.5 * std::sin(2.0 * M_PI * frequency * double(written++) / kSampleRate));
	};
}

void register_generated_source(const char *id, const char *display_name, uint32_t output_flags,
			       std::function<Generator(obs_data_t *settings)> make)
{
	obs_source_info info = {};
	info.id = id;
	info.type = OBS_SOURCE_TYPE_INPUT;
	info.output_flags = output_flags;
	info.type_data = new GeneratedType{display_name, std::move(make)};
	info.free_type_data = [](void *type_data) { delete static_cast<GeneratedType *>(type_data); };
	info.get_name = [](void *type_data) { return static_cast<GeneratedType *>(type_data)->name.c_str(); };
	info.create = [](obs_data_t *settings, obs_source_t *source) -> void * {
		const auto *type = static_cast<GeneratedType *>(obs_source_get_type_data(source));
		return new GeneratedSource(source, type->make(settings));
	};
	info.destroy = [](void *data) { delete static_cast<GeneratedSource *>(data); };
	obs_register_source(&info);
}

} // namespace duetcast_test
