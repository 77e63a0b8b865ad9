/*
 * Admits work while an atomic count of running and waiting jobs is below the caller's limit, then
 * hands it to an Asio thread pool, where a finished job gives its place back.
 */
#include "bounded_pool.hpp"

#include "log.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>

namespace duetcast {

// The min keeps the unsigned subtraction from wrapping when reserve exceeds all places.
BoundedPool::BoundedPool(std::size_t threads, std::size_t queue, std::size_t reserve)
    : pool_(threads), capacity_(threads + queue), common_capacity_(capacity_ - std::min(reserve, capacity_))
{
}

BoundedPool::~BoundedPool()
{
	join();
}

bool BoundedPool::try_post(std::function<void()> work, Share share)
{
	const std::size_t limit = share == Share::Reserved ? capacity_ : common_capacity_;
	std::size_t now = pending_.load();
	do {
		if (now >= limit)
			return false;
	} while (!pending_.compare_exchange_weak(now, now + 1));
	boost::asio::post(pool_, [this, work = std::move(work)] {
		try {
			work();
		} catch (const std::exception &e) {
			Log::error("job_failed", {{"what", e.what()}});
		}
		--pending_;
	});
	return true;
}

void BoundedPool::join()
{
	pool_.join();
}

} // namespace duetcast
