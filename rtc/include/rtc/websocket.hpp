// WebSocket client (RFC 6455) for ws:// and wss:// URLs. Callbacks run on the socket's own
// thread; every method may be called from any thread, also from inside a callback. close() only
// starts the closing handshake and never waits: onClosed follows once the server answers or a
// short time limit has passed.
#pragma once

#include "channel.hpp"
#include "common.hpp"

#include <chrono>

namespace rtc {

namespace impl {
class WebSocketSession;
}

struct RTC_CPP_EXPORT WebSocketConfiguration {
	bool disableTlsVerification = false;                   // accept any server certificate (tests only)
	std::vector<string> protocols;                         // offered in Sec-WebSocket-Protocol
	optional<std::chrono::milliseconds> connectionTimeout; // default 10 s, 0 for none
	optional<std::chrono::milliseconds> pingInterval;      // default 10 s, 0 for none
	optional<int> maxOutstandingPings;                     // pings without answer before giving up
	optional<string> caCertificatePemFile;                 // trusted besides the system store
	optional<string> certificatePemFile;                   // client certificate, with keyPemFile
	optional<string> keyPemFile;
	optional<string> keyPemPass;
	optional<size_t> maxMessageSize; // default 256 KiB
};

class RTC_CPP_EXPORT WebSocket final : public Channel {
public:
	using Configuration = WebSocketConfiguration;

	enum class State : int { Connecting = 0, Open = 1, Closing = 2, Closed = 3 };

	WebSocket();
	explicit WebSocket(Configuration config);
	~WebSocket() override;

	// Throws std::invalid_argument on a URL it cannot read and std::logic_error while not closed.
	void open(const string &url);
	void close() override;
	// Drops the connection without the closing handshake.
	void forceClose();

	// False when the socket is not open; the message is then dropped.
	bool send(message_variant data) override;
	bool send(const byte *data, size_t size) override;

	State readyState() const;
	bool isOpen() const override;
	bool isClosed() const override;
	size_t maxMessageSize() const override;
	optional<string> remoteAddress() const;
	optional<string> path() const;

private:
	shared_ptr<impl::WebSocketSession> session() const;

	const Configuration mConfig;
	mutable std::mutex mSessionMutex;
	shared_ptr<impl::WebSocketSession> mSession;
};

} // namespace rtc
