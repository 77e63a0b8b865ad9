#include "dock/test-sources.hpp"

#include <obs.h>
#include <util/platform.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

namespace duetcast_test {
namespace {

enum Output : unsigned { Picture = 1, Tone = 2 };

// One source's generator thread: a picture every 1/30 s and 10 ms of tone every 10 ms, stamped
// with the OBS clock.
class Generator {
public:
	Generator(obs_source_t *source, unsigned outputs) : source(source), outputs(outputs), thread([this] { run(); })
	{
	}
	~Generator()
	{
		running = false;
		thread.join();
	}

private:
	void run()
	{
		std::vector<uint8_t> y(kPatternWidth * kPatternHeight), u(y.size() / 4), v(y.size() / 4);
		std::vector<float> tone(480);
		const uint64_t start = os_gettime_ns();
		uint64_t next_picture = start, next_tone = start, frame = 0, samples = 0;
		while (running) {
			const uint64_t now = os_gettime_ns();
			if ((outputs & Picture) && now >= next_picture) {
				draw(y, u, v, frame++);
				obs_source_frame picture = {};
				picture.data[0] = y.data();
				picture.data[1] = u.data();
				picture.data[2] = v.data();
				picture.linesize[0] = kPatternWidth;
				picture.linesize[1] = picture.linesize[2] = kPatternWidth / 2;
				picture.width = kPatternWidth;
				picture.height = kPatternHeight;
				picture.format = VIDEO_FORMAT_I420;
				picture.timestamp = now;
				video_format_get_parameters(VIDEO_CS_709, VIDEO_RANGE_PARTIAL, picture.color_matrix,
							    picture.color_range_min, picture.color_range_max);
				obs_source_output_video(source, &picture);
				next_picture += 1000000000ull / 30;
			}
			if ((outputs & Tone) && now >= next_tone) {
				for (size_t i = 0; i < tone.size(); ++i, ++samples)
					tone[i] = 0.5f * std::sin(2.0 * M_PI * 440.0 * double(samples) / 48000.0);
				obs_source_audio audio = {};
				audio.data[0] = reinterpret_cast<const uint8_t *>(tone.data());
				audio.frames = uint32_t(tone.size());
				audio.speakers = SPEAKERS_MONO;
				audio.format = AUDIO_FORMAT_FLOAT;
				audio.samples_per_sec = 48000;
				audio.timestamp = next_tone;
				obs_source_output_audio(source, &audio);
				next_tone += 10000000ull;
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(2));
		}
	}

	static void draw(std::vector<uint8_t> &y, std::vector<uint8_t> &u, std::vector<uint8_t> &v, uint64_t frame)
	{
		const int bar = int(frame * 8 % (kPatternWidth / 2));
		for (int row = 0; row < kPatternHeight; ++row)
			for (int col = 0; col < kPatternWidth; ++col) {
				const bool left = col < kPatternWidth / 2;
				const bool on_bar = !left && std::abs(col - kPatternWidth / 2 - bar) < 16;
				y[row * kPatternWidth + col] = left ? kPatternY : on_bar ? 235 : 16;
			}
		for (int row = 0; row < kPatternHeight / 2; ++row)
			for (int col = 0; col < kPatternWidth / 2; ++col) {
				const bool left = col < kPatternWidth / 4;
				u[row * kPatternWidth / 2 + col] = left ? kPatternU : 128;
				v[row * kPatternWidth / 2 + col] = left ? kPatternV : 128;
			}
	}

	obs_source_t *source;
	unsigned outputs;
	std::atomic<bool> running{true};
	std::thread thread;
};

template <unsigned Outputs> obs_source_info source_type(const char *id, uint32_t flags)
{
	obs_source_info info = {};
	info.id = id;
	info.type = OBS_SOURCE_TYPE_INPUT;
	info.output_flags = flags;
	info.get_name = [](void *) { return "Duetcast test generator"; };
	info.create = [](obs_data_t *, obs_source_t *source) -> void * { return new Generator(source, Outputs); };
	info.destroy = [](void *data) { delete static_cast<Generator *>(data); };
	return info;
}

} // namespace

void register_test_sources()
{
	static const bool registered = [] {
		obs_source_info av =
			source_type<Picture | Tone>("duetcast_test_av", OBS_SOURCE_ASYNC_VIDEO | OBS_SOURCE_AUDIO);
		obs_source_info picture = source_type<Picture>("duetcast_test_picture", OBS_SOURCE_ASYNC_VIDEO);
		obs_source_info tone = source_type<Tone>("duetcast_test_tone", OBS_SOURCE_AUDIO);
		obs_register_source(&av);
		obs_register_source(&picture);
		obs_register_source(&tone);
		return true;
	}();
	(void)registered;
}

} // namespace duetcast_test
