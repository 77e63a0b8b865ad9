#pragma once

#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <cstddef>
#include <functional>

namespace duetcast {

// Threads for one kind of expensive work (password hashing) with a cap on what may wait, so a
// flood of such work is refused at once instead of starving everything else. `reserve` of the
// `threads + queue` places are kept for work posted as Share::Reserved (logins), so that a flood
// of the other kind (registrations) cannot take every place.
class BoundedPool {
public:
	enum class Share { Common, Reserved };

	BoundedPool(std::size_t threads, std::size_t queue, std::size_t reserve = 0);
	~BoundedPool();

	// false, and `work` is not run, when the places its share may use are all running or waiting:
	// `threads + queue` for Reserved, `reserve` fewer for Common. Any thread.
	bool try_post(std::function<void()> work, Share share = Share::Common);
	void join();

private:
	boost::asio::thread_pool pool_;
	const std::size_t capacity_;
	const std::size_t common_capacity_;
	std::atomic<std::size_t> pending_{0};
};

} // namespace duetcast
