// Shared pieces of the sender tests: headless libobs with the plug-in's source and output types
// registered from this program's own copy of the code (so the sender, its output, the transports
// and the receiver are one copy), generated test sources, and readers of what a remote source shows.
#pragma once

#include "support/frame-watch.hpp"
#include "support/generated-sources.hpp"

#include <gtest/gtest.h>
#include <obs.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace duetcast_sender_test {

// Starts libobs (1280x720 at 30 fps, 48 kHz stereo, the stock modules) and registers the remote
// source type, the private output type and the test sources; false with a reason on failure.
bool start_sender_obs(std::string &error);
// Shuts libobs down; returns the number of libobs allocations still alive afterwards.
long stop_sender_obs();

// start_sender_obs for a test program, which at the end checks that libobs has nothing left.
class SenderObsEnvironment : public testing::Environment {
public:
	void SetUp() override;
	void TearDown() override;
};

// Everything libobs logged since the last clear_log().
std::vector<std::string> log_lines();
size_t count_log_lines(const std::string &fragment);
size_t count_exact_log_lines(const std::string &line);
void clear_log();

bool wait_until(const std::function<bool()> &done, int timeout_ms = 5000);

using duetcast_test::Generator;
using duetcast_test::I420Picture;
using duetcast_test::Ticker;
using duetcast_test::Yuv;

// The moving test pattern (generated-sources.hpp) on four bars of the colours below.
inline constexpr const char *kPatternSourceId = "duetcast_test_pattern";
inline constexpr Yuv kPatternBars[4] = {{180, 44, 60}, {120, 200, 80}, {60, 100, 210}, {150, 128, 128}};
// A tone source; settings "frequency" (Hz), "mono" (one channel instead of two).
inline constexpr const char *kToneSourceId = "duetcast_test_tone";

// A pattern source of the given size delivering 30 pictures a second.
OBSSourceAutoRelease create_pattern_source(const char *name, int width = 640, int height = 480);
OBSSourceAutoRelease create_tone_source(const char *name, double frequency = 440.0, bool mono = false);
OBSSourceAutoRelease create_remote_source(const char *name = "remote");

// A copy of the newest picture OBS took up as a source's current asynchronous frame (I420).
struct Picture {
	uint32_t width = 0;
	uint32_t height = 0;
	std::vector<uint8_t> y, u, v; // tightly packed planes
	Yuv at(uint32_t x, uint32_t row) const;
	static Picture copy_of(const obs_source_frame &frame); // an I420 frame
};

// Keeps a copy of the newest I420 picture a source hands OBS.
class PictureGrabber {
public:
	explicit PictureGrabber(obs_source_t *source);

	// The newest picture after at least `after` pictures were seen, within the time given.
	std::optional<Picture> picture(int after = 1, int timeout_ms = 5000);
	int pictures_seen() const { return seen; }

private:
	std::mutex mutex;
	std::optional<Picture> latest;
	std::atomic<int> seen{0};
	duetcast_test::FrameWatch watch; // last: its thread stops before the copies above go
};

// Records the sound a source hands OBS (both channels), up to a bound.
class SoundRecorder {
public:
	explicit SoundRecorder(obs_source_t *source, size_t max_frames = 48000 * 2);
	~SoundRecorder();
	SoundRecorder(const SoundRecorder &) = delete;
	SoundRecorder &operator=(const SoundRecorder &) = delete;

	size_t frames() const;
	std::vector<float> channel(int index) const;
	void clear();

private:
	static void captured(void *param, obs_source_t *, const audio_data *audio, bool muted);

	obs_source_t *source;
	size_t limit;
	mutable std::mutex mutex;
	std::vector<float> left, right;
};

// The frequency of a tone, to 5 Hz, from the loud parts of a recording.
double tone_frequency(const std::vector<float> &samples, uint32_t sample_rate = 48000);
float peak(const std::vector<float> &samples);

// Names of the sources and scenes OBS lists publicly, in OBS's order.
std::vector<std::string> public_source_names();
std::vector<std::string> output_names();

} // namespace duetcast_sender_test
