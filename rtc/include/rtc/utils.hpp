// One user callback slot shared between the application and the library's threads.
#pragma once

#include "common.hpp"

#include <condition_variable>
#include <mutex>

namespace rtc {

namespace impl {

// The part of synchronized_callback that does not depend on the callback's signature.
class RTC_CPP_EXPORT CallbackSlot {
protected:
	CallbackSlot() = default;
	~CallbackSlot() = default;

	// A call is counted from before it starts until after it ended, so reset() can wait for it.
	void enterLocked() const;
	void leave() const;
	// Waits until no call runs, apart from those on the calling thread (it is inside them).
	void waitIdle(std::unique_lock<std::mutex> &lock) const;
	// Logs an exception a callback let out; called from inside a catch block.
	static void reportException() noexcept;

	mutable std::mutex mMutex;

private:
	mutable std::condition_variable mIdle;
	mutable int mRunning = 0;
};

} // namespace impl

// Holds a callback, runs it outside any lock, and catches and logs what it throws: an exception
// must not leave a library thread. After reset() returns the callback does not start again and
// no call of it is still running, except one on the thread that called reset() itself.
template <typename... Args> class synchronized_callback final : private impl::CallbackSlot {
public:
	using function_type = std::function<void(Args...)>;

	synchronized_callback() = default;
	synchronized_callback(const synchronized_callback &) = delete;
	synchronized_callback &operator=(const synchronized_callback &) = delete;
	~synchronized_callback() = default;

	synchronized_callback &operator=(function_type func)
	{
		set(std::move(func));
		return *this;
	}

	void set(function_type func)
	{
		auto stored = func ? std::make_shared<const function_type>(std::move(func)) : nullptr;
		std::lock_guard<std::mutex> lock(mMutex);
		mFunc = std::move(stored);
	}

	void reset()
	{
		shared_ptr<const function_type> old;
		std::unique_lock<std::mutex> lock(mMutex);
		old = std::move(mFunc);
		mFunc.reset();
		waitIdle(lock);
		lock.unlock(); // the old function's captures are released outside the lock
	}

	// False when no callback is set; the arguments are then left untouched.
	bool operator()(Args... args) const
	{
		shared_ptr<const function_type> func;
		{
			std::lock_guard<std::mutex> lock(mMutex);
			if (!mFunc)
				return false;
			func = mFunc;
			enterLocked();
		}
		try {
			(*func)(std::forward<Args>(args)...);
		} catch (...) {
			reportException();
		}
		func.reset(); // captures die before reset() may return
		leave();
		return true;
	}

	explicit operator bool() const
	{
		std::lock_guard<std::mutex> lock(mMutex);
		return bool(mFunc);
	}

private:
	shared_ptr<const function_type> mFunc;
};

} // namespace rtc
