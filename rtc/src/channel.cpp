#include "rtc/channel.hpp"

namespace rtc {

Channel::Channel() = default;

Channel::~Channel() = default;

size_t Channel::maxMessageSize() const
{
	return 65536;
}

size_t Channel::bufferedAmount() const
{
	return 0;
}

void Channel::onOpen(std::function<void()> callback)
{
	mOpenCallback = std::move(callback);
}

void Channel::onClosed(std::function<void()> callback)
{
	mClosedCallback = std::move(callback);
}

void Channel::onError(std::function<void(string error)> callback)
{
	mErrorCallback = std::move(callback);
}

void Channel::onMessage(std::function<void(message_variant data)> callback)
{
	mMessageCallback = std::move(callback);
}

void Channel::onMessage(std::function<void(binary data)> binaryCallback,
			std::function<void(string data)> stringCallback)
{
	onMessage([binaryCallback = std::move(binaryCallback),
		   stringCallback = std::move(stringCallback)](message_variant data) {
		if (auto *b = std::get_if<binary>(&data)) {
			if (binaryCallback)
				binaryCallback(std::move(*b));
		} else if (stringCallback) {
			stringCallback(std::move(std::get<string>(data)));
		}
	});
}

void Channel::resetCallbacks()
{
	mOpenCallback.reset();
	mClosedCallback.reset();
	mErrorCallback.reset();
	mMessageCallback.reset();
	resetOwnCallbacks();
}

void Channel::triggerOpen()
{
	mOpenCallback();
}

void Channel::triggerClosed()
{
	mClosedCallback();
}

void Channel::triggerError(string error)
{
	mErrorCallback(std::move(error));
}

void Channel::triggerMessage(message_variant data)
{
	mMessageCallback(std::move(data));
}

} // namespace rtc
