#include "rtc/channel.hpp"

#include <algorithm>

namespace rtc {

namespace {
// Channels whose callbacks are running on this thread, so that resetCallbacks() called from
// inside one does not wait for itself.
thread_local std::vector<const Channel *> tRunning;

int runningHere(const Channel *channel) {
	return static_cast<int>(std::count(tRunning.begin(), tRunning.end(), channel));
}
} // namespace

Channel::Channel() = default;

Channel::~Channel() = default;

size_t Channel::maxMessageSize() const { return 65536; }

size_t Channel::bufferedAmount() const { return 0; }

void Channel::onOpen(std::function<void()> callback) {
	std::lock_guard<std::mutex> lock(mCallbackMutex);
	mOpenCallback = std::move(callback);
}

void Channel::onClosed(std::function<void()> callback) {
	std::lock_guard<std::mutex> lock(mCallbackMutex);
	mClosedCallback = std::move(callback);
}

void Channel::onError(std::function<void(string error)> callback) {
	std::lock_guard<std::mutex> lock(mCallbackMutex);
	mErrorCallback = std::move(callback);
}

void Channel::onMessage(std::function<void(message_variant data)> callback) {
	std::lock_guard<std::mutex> lock(mCallbackMutex);
	mMessageCallback = std::move(callback);
}

void Channel::onMessage(std::function<void(binary data)> binaryCallback,
                        std::function<void(string data)> stringCallback) {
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

void Channel::resetCallbacks() {
	std::unique_lock<std::mutex> lock(mCallbackMutex);
	mOpenCallback = nullptr;
	mClosedCallback = nullptr;
	mErrorCallback = nullptr;
	mMessageCallback = nullptr;
	resetOwnCallbacks();
	// Wait for callbacks running on other threads; the ones on this thread (we are inside them)
	// cannot finish before we return.
	const int own = runningHere(this);
	mCallbackIdle.wait(lock, [&] { return mCallbacksInFlight <= own; });
}

void Channel::enterCallbackLocked() {
	++mCallbacksInFlight;
	tRunning.push_back(this);
}

void Channel::leaveCallback() {
	tRunning.erase(std::find(tRunning.rbegin(), tRunning.rend(), this).base() - 1);
	std::lock_guard<std::mutex> lock(mCallbackMutex);
	--mCallbacksInFlight;
	mCallbackIdle.notify_all();
}

void Channel::triggerOpen() { trigger(mOpenCallback); }

void Channel::triggerClosed() { trigger(mClosedCallback); }

void Channel::triggerError(string error) { trigger(mErrorCallback, std::move(error)); }

void Channel::triggerMessage(message_variant data) { trigger(mMessageCallback, std::move(data)); }

} // namespace rtc
