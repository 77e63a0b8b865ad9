// The library's threads. A thread whose owner is destroyed on that very thread (a transport
// released from its own callback) cannot be joined there: it is handed to a process-wide list
// and joined later, at the latest by rtc::Cleanup.
#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace rtc::impl {

class Thread {
public:
	Thread() = default;
	// `name` (at most 15 characters) shows in debuggers and in /proc; every name starts "rtc-".
	Thread(const char *name, std::function<void()> work);
	// Joins, or hands the thread over to the list when called on the thread itself.
	~Thread();

	Thread(Thread &&) = default;
	Thread &operator=(Thread &&) = delete;

	// Waits for the thread to end; does nothing on the thread itself.
	void join();

	bool isCurrent() const { return mThread.get_id() == std::this_thread::get_id(); }
	std::thread::id id() const { return mThread.get_id(); }

private:
	std::shared_ptr<std::atomic<bool>> mFinished;
	std::thread mThread;
};

namespace threads {

// Runs `work` on a thread of its own that nobody waits for but rtc::Cleanup.
void spawn(const char *name, std::function<void()> work);

// Completes once every thread handed over (also those handed over meanwhile) has been joined.
std::shared_future<void> cleanup();

} // namespace threads

} // namespace rtc::impl
