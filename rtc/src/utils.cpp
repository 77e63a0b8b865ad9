#include "rtc/utils.hpp"

#include "core/log.hpp"

#include <algorithm>
#include <exception>
#include <vector>

namespace rtc::impl {

namespace {
// Slots whose callbacks are running on this thread, so that a reset from inside one does not
// wait for itself.
thread_local std::vector<const CallbackSlot *> tRunning;
} // namespace

void CallbackSlot::enterLocked() const
{
	++mRunning;
	tRunning.push_back(this);
}

void CallbackSlot::leave() const
{
	tRunning.erase(std::find(tRunning.rbegin(), tRunning.rend(), this).base() - 1);
	std::lock_guard<std::mutex> lock(mMutex);
	--mRunning;
	mIdle.notify_all();
}

void CallbackSlot::waitIdle(std::unique_lock<std::mutex> &lock) const
{
	const int own = int(std::count(tRunning.begin(), tRunning.end(), this));
	mIdle.wait(lock, [&] { return mRunning <= own; });
}

void CallbackSlot::reportException() noexcept
{
	try {
		throw;
	} catch (const std::exception &e) {
		log(LogLevel::Error, string("Exception in a user callback: ") + e.what());
	} catch (...) {
		log(LogLevel::Error, "Unknown exception in a user callback");
	}
}

} // namespace rtc::impl
