// One connection of a WebSocket: its I/O thread, the TLS and WebSocket layers (Boost.Beast), the
// queue of outgoing messages and the time limits on connecting and closing. All socket work
// happens on the session's thread; the public methods only post to it.
#pragma once

#include "core/threadregistry.hpp"
#include "rtc/utils.hpp"
#include "rtc/websocket.hpp"
#include "websocket/websocketurl.hpp"

#include <atomic>
#include <deque>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace rtc::impl {

class WebSocketSession : public std::enable_shared_from_this<WebSocketSession> {
public:
	using State = WebSocket::State;

	struct Events {
		std::function<void()> open;
		std::function<void(string)> error;
		std::function<void()> closed;
		std::function<void(message_variant)> message;
	};

	WebSocketSession(const WebSocketConfiguration &config, WebSocketUrl url, Events events);
	~WebSocketSession();

	// Starts the I/O thread and connecting.
	void start();
	bool send(message_variant data);
	void close();
	void forceClose();
	// No event starts after this returns and none is running, except one on the calling thread;
	// the I/O thread ends on its own soon after.
	void shutdown();

	State state() const { return mState.load(); }
	optional<string> remoteAddress() const;
	const WebSocketUrl &url() const { return mUrl; }
	size_t maxMessageSize() const { return mMaxMessageSize; }

private:
	using PlainStream = boost::beast::websocket::stream<boost::beast::tcp_stream>;
	using TlsStream = boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;

	template <typename Fn> void withStream(Fn &&fn);

	void setupTls(const WebSocketConfiguration &config);
	void onResolved(boost::asio::ip::tcp::resolver::results_type results);
	void onConnected();
	void onTlsReady();
	void onHandshake();
	void readNext();
	void writeNext();
	void beginClose();
	void fail(const string &message);
	void finish();
	void abort();

	const WebSocketUrl mUrl;
	const std::chrono::milliseconds mConnectionTimeout;
	const std::chrono::milliseconds mPingInterval;
	const std::vector<string> mProtocols;
	const size_t mMaxMessageSize;

	boost::asio::io_context mIo;
	boost::asio::executor_work_guard<boost::asio::io_context::executor_type> mWork;
	boost::asio::ssl::context mTls;
	boost::asio::ip::tcp::resolver mResolver;
	boost::asio::steady_timer mDeadline;
	unique_ptr<PlainStream> mPlain;
	unique_ptr<TlsStream> mSecure;
	boost::beast::flat_buffer mReadBuffer;
	std::optional<Thread> mThread;

	std::atomic<State> mState{State::Connecting};
	// Touched on the I/O thread only.
	std::deque<message_variant> mOutgoing;
	bool mWriting = false;
	bool mCloseWanted = false;
	bool mFinished = false;

	mutable std::mutex mAddressMutex;
	optional<string> mRemoteAddress;

	// Reset by shutdown(); each waits for its own call in flight.
	synchronized_callback<> mOpenEvent;
	synchronized_callback<string> mErrorEvent;
	synchronized_callback<> mClosedEvent;
	synchronized_callback<message_variant> mMessageEvent;
};

} // namespace rtc::impl
