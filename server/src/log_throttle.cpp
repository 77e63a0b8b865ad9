/*
 * Spaces out log lines by time, counting refused calls under a mutex.
 */
#include "log_throttle.hpp"

namespace duetcast {

LogThrottle::LogThrottle(std::chrono::steady_clock::duration interval) : interval_(interval) {}

bool LogThrottle::due(std::size_t &suppressed, TimePoint now)
{
	std::lock_guard<std::mutex> lock(mutex_);
	if (last_ && now - *last_ < interval_) {
		// last_ stays put, so a steady flood cannot postpone the next line.
		++held_back_;
		return false;
	}
	last_ = now;
	suppressed = held_back_;
	held_back_ = 0;
	return true;
}

} // namespace duetcast
