/*
 * Drives one client connection as a chain of asynchronous steps on a private io_context: resolve,
 * connect, TLS handshake if secure, WebSocket handshake, then a read loop beside a write queue.
 * Completion handlers hold a shared_ptr to the session, so it outlives its operations, and
 * mFinished stops the chain once finish() has run. Errors go through fail(), which reports them
 * and then calls finish(). That closes the socket and releases the work guard, so that run() can
 * return.
 */
#include "websocket/websocketsession.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>

namespace rtc::impl {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

namespace {
constexpr std::chrono::milliseconds DefaultConnectionTimeout{10000};
constexpr std::chrono::milliseconds DefaultPingInterval{10000};
// A server that does not answer the closing handshake is dropped after this long.
constexpr std::chrono::milliseconds CloseTimeout{2000};
constexpr size_t DefaultMaxMessageSize = 256 * 1024;

// Only the success of the parse matters. An IPv6 host must come without brackets, as WebSocketUrl
// stores it.
bool isIpAddress(const string &host)
{
	error_code ec;
	asio::ip::make_address(host, ec);
	return !ec;
}
} // namespace

WebSocketSession::WebSocketSession(const WebSocketConfiguration &config, WebSocketUrl url, Events events)
    : mUrl(std::move(url)), mConnectionTimeout(config.connectionTimeout.value_or(DefaultConnectionTimeout)),
      mPingInterval(config.pingInterval.value_or(DefaultPingInterval)), mProtocols(config.protocols),
      mMaxMessageSize(config.maxMessageSize.value_or(DefaultMaxMessageSize)), mWork(asio::make_work_guard(mIo)),
      mTls(asio::ssl::context::tls_client), mResolver(mIo), mDeadline(mIo)
{
	mOpenEvent = std::move(events.open);
	mErrorEvent = std::move(events.error);
	mClosedEvent = std::move(events.closed);
	mMessageEvent = std::move(events.message);
	// Exactly one of the two streams is created, and withStream() relies on that. setupTls() has
	// to come first, because OpenSSL copies the context's settings into a connection when the
	// stream is built.
	if (mUrl.secure) {
		setupTls(config);
		mSecure = std::make_unique<TlsStream>(mIo, mTls);
	} else {
		mPlain = std::make_unique<PlainStream>(mIo);
	}
}

// mThread joins, or is handed over to rtc::Cleanup when the last reference goes on the thread.
WebSocketSession::~WebSocketSession() = default;

void WebSocketSession::setupTls(const WebSocketConfiguration &config)
{
	mTls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
			 asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
	// A configured CA file adds to the system's certificates and does not replace them.
	mTls.set_default_verify_paths();
	if (config.caCertificatePemFile)
		mTls.load_verify_file(*config.caCertificatePemFile);
	// A client certificate is used only when both its file and the key file are given.
	if (config.certificatePemFile && config.keyPemFile) {
		if (config.keyPemPass) {
			const string pass = *config.keyPemPass;
			// Must be installed before the key file is loaded below, since loading an encrypted
			// key calls it.
			mTls.set_password_callback(
				[pass](size_t, asio::ssl::context::password_purpose) { return pass; });
		}
		mTls.use_certificate_chain_file(*config.certificatePemFile);
		mTls.use_private_key_file(*config.keyPemFile, asio::ssl::context::pem);
	}
	if (config.disableTlsVerification) {
		mTls.set_verify_mode(asio::ssl::verify_none);
	} else {
		mTls.set_verify_mode(asio::ssl::verify_peer);
		mTls.set_verify_callback(asio::ssl::host_name_verification(mUrl.host));
	}
}

// The two stream types are unrelated, so `fn` has to be a generic lambda; it is compiled for both
// and run on the one that exists.
template <typename Fn> void WebSocketSession::withStream(Fn &&fn)
{
	if (mSecure)
		fn(*mSecure);
	else
		fn(*mPlain);
}

void WebSocketSession::start()
{
	// The thread may enter run() before anything is posted; mWork keeps run() from returning at
	// once. The captured pointer keeps the session alive while the thread runs.
	mThread.emplace("rtc-websocket", [self = shared_from_this()] { self->mIo.run(); });
	asio::post(mIo, [self = shared_from_this()] {
		// The owner publishes the session before start(), so a close() from another thread may
		// have been handled first; then there is nothing to connect.
		if (self->mFinished)
			return;
		if (self->mConnectionTimeout.count() > 0) {
			self->mDeadline.expires_after(self->mConnectionTimeout);
			// One limit covers everything from resolving to the end of the WebSocket handshake.
			// The state check catches a timer that had already expired when onHandshake()
			// cancelled it.
			self->mDeadline.async_wait([self](error_code ec) {
				if (!ec && self->mState == State::Connecting)
					self->fail("WebSocket connection timed out");
			});
		}
		self->mResolver.async_resolve(self->mUrl.host, self->mUrl.service,
					      [self](error_code ec, asio::ip::tcp::resolver::results_type results) {
						      if (self->mFinished)
							      return;
						      if (ec)
							      return self->fail("Cannot resolve " + self->mUrl.host +
										": " + ec.message());
						      self->onResolved(std::move(results));
					      });
	});
}

void WebSocketSession::onResolved(asio::ip::tcp::resolver::results_type results)
{
	withStream([&](auto &ws) {
		// Tries the resolved endpoints in turn, so an error here means that none of them accepted.
		beast::get_lowest_layer(ws).async_connect(
			results, [self = shared_from_this()](error_code ec, const asio::ip::tcp::endpoint &endpoint) {
				if (self->mFinished)
					return;
				if (ec)
					return self->fail("Cannot connect to " + self->mUrl.host + ": " + ec.message());
				{
					// The address is written on the I/O thread but read by callers of
					// remoteAddress() on other threads.
					std::lock_guard<std::mutex> lock(self->mAddressMutex);
					self->mRemoteAddress =
						endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
				}
				self->onConnected();
			});
	});
}

void WebSocketSession::onConnected()
{
	if (!mSecure)
		return onTlsReady();
	// SNI names the host; addresses are not sent (RFC 6066 3).
	if (!isIpAddress(mUrl.host))
		SSL_set_tlsext_host_name(mSecure->next_layer().native_handle(), mUrl.host.c_str());
	mSecure->next_layer().async_handshake(
		asio::ssl::stream_base::client, [self = shared_from_this()](error_code ec) {
			if (self->mFinished)
				return;
			if (ec)
				return self->fail("TLS handshake with " + self->mUrl.host + " failed: " + ec.message());
			self->onTlsReady();
		});
}

void WebSocketSession::onTlsReady()
{
	withStream([&](auto &ws) {
		// A larger incoming message makes the read fail, which ends the connection through
		// readNext().
		ws.read_message_max(mMaxMessageSize);
		// The decorator edits the upgrade request while it is being built, so it has to be set
		// before async_handshake(). Protocols "a" and "b" go out as the single header value "a,
		// b"; an empty list sends no such header.
		ws.set_option(
			websocket::stream_base::decorator([protocols = mProtocols](websocket::request_type &request) {
				request.set(beast::http::field::user_agent, "rtc-websocket");
				string joined;
				for (const auto &protocol : protocols)
					joined += (joined.empty() ? "" : ", ") + protocol;
				if (!joined.empty())
					request.set(beast::http::field::sec_websocket_protocol, joined);
			}));
		ws.async_handshake(mUrl.hostHeader, mUrl.target, [self = shared_from_this()](error_code ec) {
			if (self->mFinished)
				return;
			if (ec)
				return self->fail("WebSocket handshake with " + self->mUrl.host +
						  " failed: " + ec.message());
			self->onHandshake();
		});
	});
}

void WebSocketSession::onHandshake()
{
	mDeadline.cancel();
	withStream([&](auto &ws) {
		// The opening handshake is over, so handshake_timeout now limits the closing one. With the
		// default interval of 10 s the idle timeout is 20 s, and a ping goes out after 10 s of
		// silence.
		websocket::stream_base::timeout timeout{};
		timeout.handshake_timeout = CloseTimeout;
		// Beast pings after half the idle time and gives up after all of it.
		timeout.idle_timeout = mPingInterval.count() > 0 ? websocket::stream_base::duration(2 * mPingInterval)
								 : websocket::stream_base::none();
		timeout.keep_alive_pings = mPingInterval.count() > 0;
		ws.set_option(timeout);
	});
	State expected = State::Connecting;
	if (!mState.compare_exchange_strong(expected, State::Open))
		return; // close() came first; it will finish
	// Runs before the first read is issued, so no message event can come ahead of the open event.
	mOpenEvent();
	readNext();
	writeNext();
}

void WebSocketSession::readNext()
{
	withStream([&](auto &ws) {
		ws.async_read(mReadBuffer, [self = shared_from_this(), &ws](error_code ec, size_t) {
			if (self->mFinished)
				return;
			if (ec) {
				// The peer's close frame, or any read error while we are closing ourselves, is a
				// normal end and raises no error event.
				if (ec != websocket::error::closed && self->mState != State::Closing)
					return self->fail("WebSocket connection lost: " + ec.message());
				return self->finish();
			}
			message_variant message;
			if (ws.got_text()) {
				message = beast::buffers_to_string(self->mReadBuffer.data());
			} else {
				const auto *data = static_cast<const byte *>(self->mReadBuffer.data().data());
				message = binary(data, data + self->mReadBuffer.size());
			}
			// The message has been copied out above; without this the next read would append to
			// the old bytes.
			self->mReadBuffer.consume(self->mReadBuffer.size());
			// The callback runs on the I/O thread, so a slow one holds up reads, writes and timers
			// alike.
			self->mMessageEvent(std::move(message));
			self->readNext();
		});
	});
}

bool WebSocketSession::send(message_variant data)
{
	if (mState != State::Open)
		return false;
	asio::post(mIo, [self = shared_from_this(), data = std::move(data)]() mutable {
		// The state may have become Closing since the check above; the message had been accepted,
		// so it is still queued. True from send() means accepted, not delivered.
		if (self->mState != State::Open && self->mState != State::Closing)
			return;
		self->mOutgoing.push_back(std::move(data));
		self->writeNext();
	});
	return true;
}

void WebSocketSession::writeNext()
{
	// Beast allows one write at a time, so mWriting makes later messages wait for the completion
	// handler, which calls back here.
	if (mWriting || mFinished || mState == State::Connecting)
		return;
	if (mOutgoing.empty()) {
		// The close frame waits until the queue is empty, so messages queued before it go out
		// first.
		if (mCloseWanted)
			beginClose();
		return;
	}
	mWriting = true;
	// The buffer points into the front element, which keeps its address when push_back() adds
	// others to the deque. The completion handler pops it.
	const message_variant &message = mOutgoing.front();
	const bool text = std::holds_alternative<string>(message);
	const auto buffer = text ? asio::buffer(std::get<string>(message)) : asio::buffer(std::get<binary>(message));
	withStream([&](auto &ws) {
		ws.text(text);
		ws.async_write(buffer, [self = shared_from_this()](error_code ec, size_t) {
			self->mWriting = false;
			if (self->mFinished)
				return;
			if (ec)
				return self->fail("WebSocket send failed: " + ec.message());
			self->mOutgoing.pop_front();
			self->writeNext();
		});
	});
}

void WebSocketSession::close()
{
	// Closing at once, so that sends from now on are refused.
	State open = State::Open;
	// Changes Open only: Connecting is left to the posted handler, and Closed must not be
	// overwritten.
	mState.compare_exchange_strong(open, State::Closing);
	asio::post(mIo, [self = shared_from_this()] {
		if (self->mFinished || self->mCloseWanted)
			return;
		if (self->mState == State::Connecting)
			return self->finish(); // nothing to say goodbye to yet
		// Needed when close() was called while Connecting and the handshake completed before this
		// handler ran.
		self->mState = State::Closing;
		self->mCloseWanted = true;
		// The limit covers sending the queue as well as the closing handshake; what is unsent
		// after 2 s is dropped.
		self->mDeadline.expires_after(CloseTimeout);
		self->mDeadline.async_wait([self](error_code ec) {
			if (!ec)
				self->finish();
		});
		self->writeNext(); // sends what is queued, then the close frame
	});
}

// mWriting stays set from here on, so writeNext() returns early and cannot start a second close.
void WebSocketSession::beginClose()
{
	mWriting = true; // no write may overlap the close frame
	withStream([&](auto &ws) {
		ws.async_close(websocket::close_code::normal, [self = shared_from_this()](error_code ec) {
			// The read loop sees the server's close frame and finishes; a failure finishes here.
			if (ec && !self->mFinished)
				self->finish();
		});
	});
}

void WebSocketSession::forceClose()
{
	asio::post(mIo, [self = shared_from_this()] { self->finish(); });
}

void WebSocketSession::shutdown()
{
	// Dropped before forceClose() is posted, so that its closed event does not reach the owner,
	// whose lambdas hold a raw pointer.
	mOpenEvent.reset();
	mErrorEvent.reset();
	mClosedEvent.reset();
	mMessageEvent.reset();
	forceClose();
	if (mThread)
		mThread->join();
}

void WebSocketSession::fail(const string &message)
{
	if (mFinished)
		return;
	// Reported before finish(), so the error event precedes the closed event.
	mErrorEvent(message);
	finish();
}

void WebSocketSession::finish()
{
	if (mFinished)
		return;
	// Both are set before the closed event, so a handler already sees Closed, and handlers of
	// cancelled operations return without reporting an error.
	mFinished = true;
	mState = State::Closed;
	abort();
	mOutgoing.clear();
	mWork.reset();
	mClosedEvent();
}

void WebSocketSession::abort()
{
	error_code ignored;
	mResolver.cancel();
	mDeadline.cancel();
	withStream([&](auto &ws) {
		// Beast's ping timer would otherwise keep the I/O thread alive after the socket is gone.
		ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
							      websocket::stream_base::none(), false});
		// Closing the socket makes pending reads and writes complete with an error, which lets
		// their handlers release the session.
		beast::get_lowest_layer(ws).socket().close(ignored);
	});
}

optional<string> WebSocketSession::remoteAddress() const
{
	std::lock_guard<std::mutex> lock(mAddressMutex);
	return mRemoteAddress;
}

} // namespace rtc::impl
