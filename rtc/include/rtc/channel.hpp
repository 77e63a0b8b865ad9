// Base of every message channel (tracks, WebSocket): the user callbacks and their guarantees.
// Callbacks run on the library's threads; what they throw is caught and logged. After
// resetCallbacks() returns no callback starts and none is still running, except the one that
// called resetCallbacks() itself.
#pragma once

#include "common.hpp"
#include "utils.hpp"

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

	// Resets the subclass's own callbacks; resetCallbacks() calls it last.
	virtual void resetOwnCallbacks() {}

private:
	synchronized_callback<> mOpenCallback;
	synchronized_callback<> mClosedCallback;
	synchronized_callback<string> mErrorCallback;
	synchronized_callback<message_variant> mMessageCallback;
};

} // namespace rtc
