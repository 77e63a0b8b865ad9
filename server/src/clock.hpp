#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace duetcast {

// Unix time in seconds for every expiry decision. Tests move it forward instead of sleeping.
class Clock {
public:
	std::int64_t now() const
	{
		return std::chrono::duration_cast<std::chrono::seconds>(
			       std::chrono::system_clock::now().time_since_epoch())
			       .count() +
		       offset_.load();
	}
	void advance(std::int64_t seconds) { offset_ += seconds; }

private:
	std::atomic<std::int64_t> offset_{0};
};

} // namespace duetcast
