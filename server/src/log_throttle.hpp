#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>

namespace duetcast {

// At most one log line of a kind per interval, with a count of those held back: a flood of
// refusals costs the log a line now and then, not a line each. Thread-safe.
class LogThrottle {
public:
	using TimePoint = std::chrono::steady_clock::time_point;

	explicit LogThrottle(std::chrono::steady_clock::duration interval);
	// true when a line is due; `suppressed` then tells how many were held back since the last one.
	bool due(std::size_t &suppressed, TimePoint now = std::chrono::steady_clock::now());

private:
	const std::chrono::steady_clock::duration interval_;
	std::mutex mutex_;
	std::optional<TimePoint> last_;
	std::size_t held_back_ = 0;
};

} // namespace duetcast
