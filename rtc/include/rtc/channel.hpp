// Base of every message channel (tracks, WebSocket): the user callbacks and their guarantees.
// Callbacks run on the library's threads. After resetCallbacks() returns no callback starts and
// none is still running, except the one that called resetCallbacks() itself.
#pragma once

#include "common.hpp"

#include <condition_variable>
#include <mutex>

namespace rtc {

class RTC_CPP_EXPORT Channel {
public:
	Channel();
	virtual ~Channel();

	virtual void close() = 0;
	virtual bool send(message_variant data) = 0;
	virtual bool send(const byte *data, size_t size) = 0;
	virtual bool isOpen() const = 0;
	virtual bool isClosed() const = 0;
	virtual size_t maxMessageSize() const;
	virtual size_t bufferedAmount() const;

	void onOpen(std::function<void()> callback);
	void onClosed(std::function<void()> callback);
	void onError(std::function<void(string error)> callback);
	void onMessage(std::function<void(message_variant data)> callback);
	void onMessage(std::function<void(binary data)> binaryCallback,
	               std::function<void(string data)> stringCallback);

	void resetCallbacks();

protected:
	// Called by implementations on their own threads.
	void triggerOpen();
	void triggerClosed();
	void triggerError(string error);
	void triggerMessage(message_variant data);

	// Copies `callback` under the callback lock and runs it outside the lock, counted as in
	// flight so that resetCallbacks() can wait for it. Subclasses use it for callbacks of their
	// own (they set and read them under mCallbackMutex).
	template <typename Fn, typename... Args> void trigger(const Fn &callback, Args &&...args) {
		Fn copy;
		{
			std::lock_guard<std::mutex> lock(mCallbackMutex);
			if (!callback)
				return;
			copy = callback;
			enterCallbackLocked();
		}
		struct Leave {
			Channel *self;
			~Leave() { self->leaveCallback(); }
		} leave{this};
		copy(std::forward<Args>(args)...);
	}

	// Clears the subclass's own callbacks; called with mCallbackMutex held.
	virtual void resetOwnCallbacks() {}

	std::mutex mCallbackMutex;

private:
	void enterCallbackLocked();
	void leaveCallback();

	std::condition_variable mCallbackIdle;
	int mCallbacksInFlight = 0;

	std::function<void()> mOpenCallback;
	std::function<void()> mClosedCallback;
	std::function<void(string)> mErrorCallback;
	std::function<void(message_variant)> mMessageCallback;
};

} // namespace rtc
