/*
 * Keeps one process-wide packet filter that can be swapped while other threads are sending.
 */
#include "core/testhooks.hpp"

#include <atomic>
#include <memory>
#include <mutex>

namespace rtc::impl::testing {

namespace {
using Filter = std::function<bool(const std::byte *, size_t)>;
std::mutex gMutex;
std::shared_ptr<Filter> gFilter;
std::atomic<bool> gActive{false};
} // namespace

void setOutgoingRtpFilter(Filter keep)
{
	std::lock_guard<std::mutex> lock(gMutex);
	gFilter = keep ? std::make_shared<Filter>(std::move(keep)) : nullptr;
	gActive = bool(gFilter);
}

bool keepOutgoingRtp(const std::byte *data, size_t size)
{
	// With no filter set, a packet costs no lock here.
	if (!gActive)
		return true;
	// Holding a reference lets the filter run outside the lock and outlive its replacement.
	std::shared_ptr<Filter> filter;
	{
		std::lock_guard<std::mutex> lock(gMutex);
		filter = gFilter;
	}
	return !filter || (*filter)(data, size);
}

} // namespace rtc::impl::testing
