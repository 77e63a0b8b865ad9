// Sees every picture a source hands OBS, for tests and benchmarks that check what OBS was given.
#pragma once

#include <obs.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <utility>

namespace duetcast_test {

// Calls `on_picture` for each new picture OBS takes up as the source's current asynchronous frame
// (a new timestamp; or at every poll, for a test that feeds streams whose timestamps start over), on
// a thread of its own. OBS holds a picture there for one video tick only, so the thread polls from
// construction, before any feeding starts. Declare the watch after whatever
// its callback touches: destroying it stops and joins the thread first.
class FrameWatch {
public:
	using OnPicture = std::function<void(const obs_source_frame &frame)>;
	enum class Report { NewTimestamps, EveryPoll };

	FrameWatch(obs_source_t *source, OnPicture on_picture, Report report = Report::NewTimestamps,
		   std::chrono::milliseconds poll = std::chrono::milliseconds(2))
	    : source(source), on_picture(std::move(on_picture)), report(report), poll(poll), thread([this] { run(); })
	{
	}
	~FrameWatch()
	{
		running = false;
		thread.join();
	}
	FrameWatch(const FrameWatch &) = delete;
	FrameWatch &operator=(const FrameWatch &) = delete;

private:
	void run()
	{
		uint64_t last_timestamp = UINT64_MAX;
		while (running) {
			if (obs_source_frame *frame = obs_source_get_frame(source)) {
				if (report == Report::EveryPoll || frame->timestamp != last_timestamp) {
					last_timestamp = frame->timestamp;
					on_picture(*frame);
				}
				obs_source_release_frame(source, frame);
			}
			std::this_thread::sleep_for(poll);
		}
	}

	obs_source_t *const source;
	const OnPicture on_picture;
	const Report report;
	const std::chrono::milliseconds poll;
	std::atomic<bool> running{true};
	std::thread thread; // last: starts once everything above is in place
};

} // namespace duetcast_test
