/*
 * Runs one libobs instance for the test process, makes the generated sources in it, and turns what
 * they deliver into plain copies a test can inspect. Source ids have to be registered by a
 * successful start before a source is created from them. Pictures, sound and log lines arrive
 * through callbacks that store them under a mutex, while the test polls or copies them out under
 * the same mutex. The closing helpers work on those copies or list libobs objects by name.
 */
#include "sender-test-support.hpp"

#include "remote/remote-source.hpp"
#include "sender/media-output.hpp"
#include "support/obs-host.hpp"

#include <util/platform.h>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace duetcast_sender_test {
namespace {

using namespace std::chrono_literals;
using duetcast_test::paint_pattern;
using duetcast_test::register_generated_source;
using duetcast_test::sine_sound;

duetcast_test::ObsHost host;
std::mutex log_mutex;
std::vector<std::string> recorded_log;

void register_test_sources()
{
	register_generated_source(kPatternSourceId, "Test pattern", OBS_SOURCE_ASYNC_VIDEO, [](obs_data_t *settings) {
		Generator pattern;
		pattern.width = uint32_t(obs_data_get_int(settings, "width"));
		pattern.height = uint32_t(obs_data_get_int(settings, "height"));
		// The bars go into a vector that the painter captures by value, because the painter is
		// kept in the returned generator and outlives this callback.
		const std::vector<Yuv> bars(std::begin(kPatternBars), std::end(kPatternBars));
		pattern.paint = [bars](I420Picture &picture, uint64_t n, uint64_t) { paint_pattern(picture, bars, n); };
		return pattern;
	});
	register_generated_source(kToneSourceId, "Test tone", OBS_SOURCE_AUDIO, [](obs_data_t *settings) {
		Generator tone;
		tone.sound = sine_sound(obs_data_get_double(settings, "frequency"));
		tone.mono = obs_data_get_bool(settings, "mono");
		return tone;
	});
}

} // namespace

bool start_sender_obs(std::string &error)
{
	// Installed before the host starts, so lines logged during startup are recorded too.
	duetcast_test::set_log_observer([](int, const std::string &line) {
		std::lock_guard<std::mutex> lock(log_mutex);
		recorded_log.push_back(line);
	});
	if (!host.start(error))
		return false;
	// The module's first two registration steps.
	obs_register_source_s(&remote_source_info, sizeof(remote_source_info));
	register_media_output();
	register_test_sources();
	return true;
}

long stop_sender_obs()
{
	// The observer stays in place until the host has stopped, which keeps shutdown messages in the
	// record.
	const long leaked = host.stop();
	duetcast_test::set_log_observer({});
	return leaked;
}

void SenderObsEnvironment::SetUp()
{
	std::string error;
	ASSERT_TRUE(start_sender_obs(error)) << error;
}

void SenderObsEnvironment::TearDown()
{
	EXPECT_EQ(stop_sender_obs(), 0) << "libobs allocations left after obs_shutdown";
}

std::vector<std::string> log_lines()
{
	std::lock_guard<std::mutex> lock(log_mutex);
	return recorded_log;
}

size_t count_log_lines(const std::string &fragment)
{
	std::lock_guard<std::mutex> lock(log_mutex);
	return size_t(std::count_if(recorded_log.begin(), recorded_log.end(),
				    [&](const std::string &line) { return line.find(fragment) != std::string::npos; }));
}

size_t count_exact_log_lines(const std::string &line)
{
	std::lock_guard<std::mutex> lock(log_mutex);
	return size_t(std::count(recorded_log.begin(), recorded_log.end(), line));
}

void clear_log()
{
	std::lock_guard<std::mutex> lock(log_mutex);
	recorded_log.clear();
}

// The condition runs on the calling thread, at least once even with a timeout of 0. After the
// deadline it gets one last check, so a change during the final 5 ms sleep still counts.
bool wait_until(const std::function<bool()> &done, int timeout_ms)
{
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
	while (!done()) {
		if (std::chrono::steady_clock::now() >= deadline)
			return done();
		std::this_thread::sleep_for(5ms);
	}
	return true;
}

OBSSourceAutoRelease create_pattern_source(const char *name, int width, int height)
{
	OBSDataAutoRelease settings = obs_data_create();
	obs_data_set_int(settings, "width", width);
	obs_data_set_int(settings, "height", height);
	return obs_source_create(kPatternSourceId, name, settings, nullptr);
}

OBSSourceAutoRelease create_tone_source(const char *name, double frequency, bool mono)
{
	OBSDataAutoRelease settings = obs_data_create();
	obs_data_set_double(settings, "frequency", frequency);
	obs_data_set_bool(settings, "mono", mono);
	return obs_source_create(kToneSourceId, name, settings, nullptr);
}

OBSSourceAutoRelease create_remote_source(const char *name)
{
	return obs_source_create("korvan_duetcast_remote", name, nullptr, nullptr);
}

// Each chroma sample covers 2x2 pixels. In a picture 640 wide, x 101 in row 51 reads luma 51 * 640
// + 101 = 32741 and chroma 25 * 320 + 50 = 8050. Nothing is range-checked, so the point must lie
// inside the picture.
Yuv Picture::at(uint32_t x, uint32_t row) const
{
	return {y[row * width + x], u[row / 2 * (width / 2) + x / 2], v[row / 2 * (width / 2) + x / 2]};
}

Picture Picture::copy_of(const obs_source_frame &frame)
{
	const auto plane = [&](int i, uint32_t w, uint32_t h) {
		std::vector<uint8_t> packed(size_t(w) * h);
		for (uint32_t row = 0; row < h; row++)
			std::copy_n(frame.data[i] + size_t(row) * frame.linesize[i], w, &packed[size_t(row) * w]);
		return packed;
	};
	Picture picture;
	picture.width = frame.width;
	picture.height = frame.height;
	picture.y = plane(0, frame.width, frame.height);
	picture.u = plane(1, frame.width / 2, frame.height / 2);
	picture.v = plane(2, frame.width / 2, frame.height / 2);
	return picture;
}

PictureGrabber::PictureGrabber(obs_source_t *source)
    : watch(source, [this](const obs_source_frame &frame) {
	      if (frame.format != VIDEO_FORMAT_I420)
		      return;
	      // Copied before locking, so a reader waits only for the move. The count rises after the
	      // picture is stored, so whoever sees count n finds picture n or a newer one.
	      Picture picture = Picture::copy_of(frame);
	      std::lock_guard<std::mutex> lock(mutex);
	      latest = std::move(picture);
	      seen++;
      })
{
}

// The count runs from construction, so a picture newer than now needs pictures_seen() + 1. A
// timeout still returns the latest picture, if there is one; the result is empty only when none
// was seen.
std::optional<Picture> PictureGrabber::picture(int after, int timeout_ms)
{
	wait_until([&] { return seen >= after; }, timeout_ms);
	std::lock_guard<std::mutex> lock(mutex);
	return latest;
}

// Only the raw pointer is kept, so the source must outlive the recorder, whose destructor
// unregisters with the same function and parameter.
SoundRecorder::SoundRecorder(obs_source_t *source, size_t max_frames) : source(source), limit(max_frames)
{
	obs_source_add_audio_capture_callback(source, captured, this);
}

SoundRecorder::~SoundRecorder()
{
	obs_source_remove_audio_capture_callback(source, captured, this);
}

size_t SoundRecorder::frames() const
{
	std::lock_guard<std::mutex> lock(mutex);
	return left.size();
}

std::vector<float> SoundRecorder::channel(int index) const
{
	std::lock_guard<std::mutex> lock(mutex);
	return index == 0 ? left : right;
}

void SoundRecorder::clear()
{
	std::lock_guard<std::mutex> lock(mutex);
	left.clear();
	right.clear();
}

void SoundRecorder::captured(void *param, obs_source_t *, const audio_data *audio, bool)
{
	auto *recorder = static_cast<SoundRecorder *>(param);
	std::lock_guard<std::mutex> lock(recorder->mutex);
	const auto *l = reinterpret_cast<const float *>(audio->data[0]);
	// Without a second plane the right channel repeats the left.
	const auto *r = audio->data[1] ? reinterpret_cast<const float *>(audio->data[1]) : l;
	// Both channels grow together, so checking one is enough. With a limit of 96000 and 95900
	// held, a block of 1024 adds 100 frames and the rest is dropped.
	for (uint32_t i = 0; l && i < audio->frames && recorder->left.size() < recorder->limit; i++) {
		recorder->left.push_back(l[i]);
		recorder->right.push_back(r[i]);
	}
}

// Gives 0 when no full window of 4096 samples reaches a peak of 0.05; a shorter tail is ignored.
double tone_frequency(const std::vector<float> &samples, uint32_t sample_rate)
{
	// The strongest frequency of each loud window (Goertzel in 5 Hz steps), then the median: a
	// window that holds a gap or a jump of the stream cannot move it.
	constexpr size_t window = 4096;
	std::vector<double> found;
	for (size_t start = 0; start + window <= samples.size(); start += window) {
		const std::vector<float> part(samples.begin() + start, samples.begin() + start + window);
		if (peak(part) < 0.05f)
			continue;
		double best = 0.0, best_power = 0.0;
		for (double f = 50.0; f <= 4000.0; f += 5.0) {
			const double coefficient = 2.0 * std::cos(2.0 * M_PI * f / sample_rate);
			double s1 = 0.0, s2 = 0.0;
			for (float x : part) {
				const double s0 = x + coefficient * s1 - s2;
				s2 = s1;
				s1 = s0;
			}
			// Squared magnitude from the last two filter states, so the tone's phase needs no
			// separate handling.
			const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
			if (power > best_power) {
				best_power = power;
				best = f;
			}
		}
		found.push_back(best);
	}
	if (found.empty())
		return 0.0;
	std::sort(found.begin(), found.end());
	// For windows giving 95, 440, 440, 440 and 1200 this picks index 2, 440.
	return found[found.size() / 2];
}

float peak(const std::vector<float> &samples)
{
	float loudest = 0.0f;
	for (float s : samples)
		loudest = std::max(loudest, std::fabs(s));
	return loudest;
}

std::vector<std::string> public_source_names()
{
	std::vector<std::string> names;
	const auto add = [](void *param, obs_source_t *source) {
		static_cast<std::vector<std::string> *>(param)->push_back(obs_source_get_name(source));
		return true;
	};
	// Scenes need their own pass, since obs_enum_sources lists only inputs.
	obs_enum_sources(add, &names);
	obs_enum_scenes(add, &names);
	return names;
}

std::vector<std::string> output_names()
{
	std::vector<std::string> names;
	obs_enum_outputs(
		[](void *param, obs_output_t *output) {
			static_cast<std::vector<std::string> *>(param)->push_back(obs_output_get_name(output));
			return true;
		},
		&names);
	return names;
}

} // namespace duetcast_sender_test
