// Runs user callbacks outside any library lock while counting them, so that reset() can
// promise that no callback starts after it returns and none is still running (apart from the
// one that called reset() itself, which cannot be waited for).
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

namespace rtc::impl {

class CallbackGuard {
public:
	// Replaces a callback slot owned by the caller.
	template <typename Fn> void set(Fn &slot, Fn value)
	{
		std::lock_guard<std::mutex> lock(mMutex);
		slot = std::move(value);
	}

	template <typename Fn, typename... Args> void call(const Fn &slot, Args &&...args)
	{
		Fn copy;
		{
			std::lock_guard<std::mutex> lock(mMutex);
			if (!slot)
				return;
			copy = slot;
			enterLocked();
		}
		struct Leave {
			CallbackGuard *self;
			~Leave() { self->leave(); }
		} leave{this};
		copy(std::forward<Args>(args)...);
	}

	// `clear` empties the slots; it runs under the guard's lock.
	void reset(const std::function<void()> &clear);

private:
	void enterLocked();
	void leave();

	std::mutex mMutex;
	std::condition_variable mIdle;
	int mInFlight = 0;
};

} // namespace rtc::impl
