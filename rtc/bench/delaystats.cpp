#include "delaystats.hpp"

#include <algorithm>
#include <cstdio>

namespace bench {

void DelayStats::add(uint64_t delayNanoseconds)
{
	std::lock_guard<std::mutex> lock(mMutex);
	mDelays.push_back(delayNanoseconds);
}

size_t DelayStats::count() const
{
	std::lock_guard<std::mutex> lock(mMutex);
	return mDelays.size();
}

std::string DelayStats::summary() const
{
	std::vector<uint64_t> sorted;
	{
		std::lock_guard<std::mutex> lock(mMutex);
		sorted = mDelays;
	}
	char text[128];
	if (sorted.empty()) {
		std::snprintf(text, sizeof(text), "0 frames");
		return text;
	}
	std::sort(sorted.begin(), sorted.end());
	std::snprintf(text, sizeof(text), "%zu frames, delay median %.2f ms, max %.2f ms", sorted.size(),
		      sorted[sorted.size() / 2] / 1e6, sorted.back() / 1e6);
	return text;
}

} // namespace bench
