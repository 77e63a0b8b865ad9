#include "core/callbackguard.hpp"

#include <algorithm>
#include <vector>

namespace rtc::impl {

namespace {
// Guards whose callbacks are running on this thread.
thread_local std::vector<const CallbackGuard *> tRunning;
} // namespace

void CallbackGuard::reset(const std::function<void()> &clear)
{
	std::unique_lock<std::mutex> lock(mMutex);
	clear();
	const int own = int(std::count(tRunning.begin(), tRunning.end(), this));
	mIdle.wait(lock, [&] { return mInFlight <= own; });
}

void CallbackGuard::enterLocked()
{
	++mInFlight;
	tRunning.push_back(this);
}

void CallbackGuard::leave()
{
	tRunning.erase(std::find(tRunning.rbegin(), tRunning.rend(), this).base() - 1);
	std::lock_guard<std::mutex> lock(mMutex);
	--mInFlight;
	mIdle.notify_all();
}

} // namespace rtc::impl
