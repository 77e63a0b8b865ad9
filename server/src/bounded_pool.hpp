#pragma once

#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <cstddef>
#include <functional>

namespace duetcast {

// Threads for one kind of expensive work (password hashing) with a cap on what may wait, so a
// flood of such work is refused at once instead of starving everything else.
class BoundedPool {
public:
	BoundedPool(std::size_t threads, std::size_t queue);
	~BoundedPool();

	// false, and `work` is not run, when `threads + queue` jobs are already running or waiting.
	bool try_post(std::function<void()> work);
	void join();

private:
	boost::asio::thread_pool pool_;
	const std::size_t capacity_;
	std::atomic<std::size_t> pending_{0};
};

} // namespace duetcast
