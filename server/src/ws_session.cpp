#include "ws_session.hpp"

#include "log.hpp"

#include <boost/asio/post.hpp>
#include <boost/beast/ssl.hpp>

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace net = boost::asio;

namespace duetcast {
namespace {

// Frames above this are not even buffered: the library closes the connection (1009).
constexpr std::size_t hard_message_limit = 1024 * 1024;
// A client that stops reading must not make the server hold its messages for ever.
constexpr std::size_t max_outbox = 1024;

} // namespace

template <class Stream>
WsSession<Stream>::WsSession(Stream stream, ServerContext &context, TokenGrant user, std::string remote)
    : ws_(std::move(stream)), context_(context), remote_(std::move(remote)), user_(std::move(user))
{
}

template <class Stream> WsSession<Stream>::~WsSession()
{
	context_.connections.remove(registration_);
}

template <class Stream> void WsSession<Stream>::accept(beast::http::request<beast::http::string_body> request)
{
	channel_.emplace(context_.services, user_, this->weak_from_this());
	registration_ = context_.connections.add(this->weak_from_this());
	beast::get_lowest_layer(ws_).expires_never();
	auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
	timeouts.idle_timeout = std::chrono::seconds(60);
	timeouts.keep_alive_pings = true;
	ws_.set_option(timeouts);
	ws_.read_message_max(std::max(hard_message_limit, context_.services.config.max_ws_message_bytes));
	ws_.set_option(websocket::stream_base::decorator(
		[](websocket::response_type &res) { res.set(beast::http::field::server, "duetcast-server"); }));
	ws_.async_accept(request, beast::bind_front_handler(&WsSession::on_accept, this->shared_from_this()));
}

template <class Stream> void WsSession<Stream>::on_accept(beast::error_code ec)
{
	if (ec) {
		finish();
		return;
	}
	Log::info("signaling_open", {{"user_id", user_.user_id}, {"remote", remote_}});
	read();
}

template <class Stream> void WsSession<Stream>::read()
{
	ws_.async_read(buffer_, beast::bind_front_handler(&WsSession::on_read, this->shared_from_this()));
}

template <class Stream> void WsSession<Stream>::on_read(beast::error_code ec, std::size_t)
{
	if (ec) {
		if (ec == websocket::error::message_too_big)
			Log::warn("signaling_oversize_close", {{"user_id", user_.user_id}, {"remote", remote_}});
		finish();
		return;
	}
	switch (channel_->admit()) {
	case SignalingChannel::Verdict::Abuse:
		Log::warn("signaling_flood_close", {{"user_id", user_.user_id}, {"remote", remote_}});
		close_now(websocket::close_code::policy_error, "flood");
		return;
	case SignalingChannel::Verdict::Refused:
		deliver(std::make_shared<const std::string>(R"({"type":"error","code":"rate-limited"})"));
		break;
	case SignalingChannel::Verdict::Handle:
		if (!ws_.got_text())
			channel_->on_binary();
		else if (buffer_.size() > context_.services.config.max_ws_message_bytes)
			channel_->on_oversize();
		else
			channel_->on_text(beast::buffers_to_string(buffer_.data()));
		break;
	}
	buffer_.consume(buffer_.size());
	if (!closing_)
		read();
}

template <class Stream> void WsSession<Stream>::deliver(std::shared_ptr<const std::string> text)
{
	net::post(ws_.get_executor(), [self = this->shared_from_this(), text = std::move(text)]() mutable {
		if (self->closing_ || self->finished_)
			return;
		if (self->outbox_.size() >= max_outbox) {
			Log::warn("signaling_slow_consumer", {{"user_id", self->user_.user_id}});
			self->close_now(websocket::close_code::policy_error, "too slow");
			return;
		}
		self->outbox_.push_back(std::move(text));
		if (!self->writing_)
			self->write_next();
	});
}

template <class Stream> void WsSession<Stream>::write_next()
{
	if (outbox_.empty() || closing_) {
		writing_ = false;
		return;
	}
	writing_ = true;
	ws_.text(true);
	ws_.async_write(net::buffer(*outbox_.front()),
			[self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->on_write(ec); });
}

template <class Stream> void WsSession<Stream>::on_write(beast::error_code ec)
{
	outbox_.pop_front();
	if (ec) {
		writing_ = false;
		finish();
		return;
	}
	write_next();
}

template <class Stream> void WsSession<Stream>::close(const std::string &reason)
{
	net::post(ws_.get_executor(), [self = this->shared_from_this(), reason] {
		self->close_now(websocket::close_code::policy_error, reason);
	});
}

template <class Stream> void WsSession<Stream>::shutdown()
{
	net::post(ws_.get_executor(), [self = this->shared_from_this()] {
		self->close_now(websocket::close_code::going_away, "server shutting down");
	});
}

template <class Stream> void WsSession<Stream>::close_now(websocket::close_code code, const std::string &reason)
{
	if (closing_ || finished_)
		return;
	closing_ = true;
	// Beast runs a close alongside a write in flight; the close frame waits for it.
	ws_.async_close(websocket::close_reason(code, reason),
			[self = this->shared_from_this()](beast::error_code) { self->finish(); });
}

template <class Stream> void WsSession<Stream>::finish()
{
	if (finished_)
		return;
	finished_ = true;
	if (channel_)
		channel_->on_closed();
	Log::info("signaling_closed", {{"user_id", user_.user_id}, {"remote", remote_}});
}

template class WsSession<beast::tcp_stream>;
template class WsSession<beast::ssl_stream<beast::tcp_stream>>;

} // namespace duetcast
