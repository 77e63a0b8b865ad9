// Delivery delays of received frames, kept whole so that median and maximum are exact.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace bench {

class DelayStats {
public:
	void add(uint64_t delayNanoseconds);
	size_t count() const;
	// "n frames, median x ms, max y ms"
	std::string summary() const;

private:
	mutable std::mutex mMutex;
	std::vector<uint64_t> mDelays;
};

} // namespace bench
