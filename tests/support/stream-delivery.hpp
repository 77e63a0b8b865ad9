// Delivers a video and an audio stream through a hook table by their media times, in real time,
// as a peer's transport would.
#pragma once

#include "harness/duetcast-test-hooks.hpp"

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace duetcast_test {

// after(frame, is_video, call_ms) runs after each delivery with the time spent in the fan-out.
inline void deliver_in_real_time(const std::vector<korvan::EncodedFrame> &video,
				 const std::vector<korvan::EncodedFrame> &audio, const DuetcastTestHooks &hooks,
				 const std::function<void(const korvan::EncodedFrame &, bool, double)> &after = {})
{
	using Clock = std::chrono::steady_clock;
	const auto start = Clock::now();
	size_t v = 0, a = 0;
	while (v < video.size() || a < audio.size()) {
		const bool video_next =
			a >= audio.size() || (v < video.size() && video[v].timestamp <= audio[a].timestamp);
		const korvan::EncodedFrame &frame = video_next ? video[v++] : audio[a++];
		std::this_thread::sleep_until(start + std::chrono::duration<double>(frame.timestamp));
		const auto before = Clock::now();
		if (video_next)
			hooks.on_remote_video_frame(frame);
		else
			hooks.on_remote_audio_frame(frame);
		if (after)
			after(frame, video_next,
			      std::chrono::duration<double, std::milli>(Clock::now() - before).count());
	}
}

} // namespace duetcast_test
