// Shared pieces of the remote source tests: feeding streams through the module's fan-out and
// reading back what reached OBS.
#pragma once

#include "harness/obs-test-environment.hpp"
#include "support/frame-watch.hpp"
#include "support/media-generator.hpp"

#include <atomic>
#include <cmath>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace duetcast_test {

inline void feed_video(const std::vector<korvan::EncodedFrame> &frames)
{
	for (const auto &frame : frames)
		ObsTestEnvironment::hooks().on_remote_video_frame(frame);
}

inline void feed_audio(const std::vector<korvan::EncodedFrame> &frames)
{
	for (const auto &frame : frames)
		ObsTestEnvironment::hooks().on_remote_audio_frame(frame);
}

inline RemoteDecoderStats stats()
{
	return ObsTestEnvironment::hooks().remote_decoder_stats();
}

// Releases a source and waits until libobs has run its destroy callback, which it defers to its
// destruction thread.
inline void destroy_source(OBSSourceAutoRelease &source)
{
	source = nullptr;
	obs_wait_for_destroy_queue();
}

// What one picture looked like when OBS held it as the source's current asynchronous frame.
struct ShownPicture {
	uint32_t width = 0;
	uint32_t height = 0;
	video_format format = VIDEO_FORMAT_NONE;
	bool full_range = false;
	float color_matrix[16] = {};
	int y = -1, u = -1, v = -1; // plane values at the picture's centre (I420)
};

// The newest picture OBS took up as the source's current asynchronous frame. The tests feed streams
// whose timestamps start over, so every poll counts.
class PictureWatcher {
public:
	explicit PictureWatcher(obs_source_t *source)
	    : watch(
		      source, [this](const obs_source_frame &frame) { note(frame); }, FrameWatch::Report::EveryPoll)
	{
	}

	// The newest picture seen within the time given, if any.
	std::optional<ShownPicture> picture(int timeout_ms = 3000)
	{
		wait_until([this] { return seen > 0; }, timeout_ms);
		std::lock_guard<std::mutex> lock(mutex);
		return latest;
	}

	// The newest picture seen while it has the size given, waiting for one within the time given.
	std::optional<ShownPicture> picture_of_size(uint32_t width, uint32_t height, int timeout_ms = 5000)
	{
		std::optional<ShownPicture> found;
		wait_until(
			[&] {
				std::lock_guard<std::mutex> lock(mutex);
				if (latest && latest->width == width && latest->height == height)
					found = latest;
				return found.has_value();
			},
			timeout_ms);
		return found;
	}

private:
	void note(const obs_source_frame &frame)
	{
		ShownPicture picture;
		picture.width = frame.width;
		picture.height = frame.height;
		picture.format = frame.format;
		picture.full_range = frame.full_range;
		std::copy(frame.color_matrix, frame.color_matrix + 16, picture.color_matrix);
		if (frame.format == VIDEO_FORMAT_I420) {
			const uint32_t row = frame.height / 2, col = frame.width / 2;
			picture.y = frame.data[0][row * frame.linesize[0] + col];
			picture.u = frame.data[1][row / 2 * frame.linesize[1] + col / 2];
			picture.v = frame.data[2][row / 2 * frame.linesize[2] + col / 2];
		}
		std::lock_guard<std::mutex> lock(mutex);
		latest = picture;
		seen++;
	}

	std::mutex mutex;
	std::optional<ShownPicture> latest;
	std::atomic<int> seen{0};
	FrameWatch watch; // last: its thread stops before the figures above go
};

// Counts the audio OBS receives from a source and its loudest sample.
class AudioProbe {
public:
	explicit AudioProbe(obs_source_t *source) : source(source)
	{
		obs_source_add_audio_capture_callback(source, captured, this);
	}
	~AudioProbe() { obs_source_remove_audio_capture_callback(source, captured, this); }
	AudioProbe(const AudioProbe &) = delete;
	AudioProbe &operator=(const AudioProbe &) = delete;

	std::atomic<uint64_t> frames{0};
	std::atomic<float> peak{0.0f};

private:
	static void captured(void *param, obs_source_t *, const audio_data *audio, bool)
	{
		auto *probe = static_cast<AudioProbe *>(param);
		probe->frames += audio->frames;
		const auto *samples = reinterpret_cast<const float *>(audio->data[0]);
		float loudest = probe->peak;
		for (uint32_t i = 0; samples && i < audio->frames; i++)
			loudest = std::max(loudest, std::fabs(samples[i]));
		probe->peak = loudest;
	}

	obs_source_t *source;
};

} // namespace duetcast_test
