/*
 * Carries one signalling WebSocket between its socket's strand and its channel's strand. accept()
 * builds the channel and starts the handshake; read() and on_read() gather pieces into messages,
 * handle() posts each to the channel, and handled() returns to free its share of the read-ahead.
 * Outgoing text enters through deliver() and leaves one write at a time through write_next() and
 * on_write(). An orderly end starts in close_now(), a forced one in drop(), and finish() concludes
 * both. Pending reads, writes and posted work hold a shared pointer, so the session must be owned
 * by one before accept() is called.
 */
#include "ws_session.hpp"

#include "log.hpp"

#include <boost/asio/post.hpp>
#include <boost/beast/ssl.hpp>

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace net = boost::asio;

namespace duetcast {
namespace {

// Bytes taken from the socket per read: what an oversize message costs us at most on top of the limit.
constexpr std::size_t read_chunk = 16 * 1024;
// Frames read ahead while the channel handles earlier ones; with the message limit as their byte
// budget, a connection holds at most about one message more than before.
constexpr std::size_t frames_ahead = 32;

} // namespace

template <class Stream>
WsSession<Stream>::WsSession(Stream stream, ServerContext &context, TokenGrant user, std::string remote,
			     std::vector<ConnectionQuota::Ticket> places)
    : ws_(std::move(stream)), context_(context), remote_(std::move(remote)),
      channel_strand_(net::make_strand(context.workers.get_executor())), user_(std::move(user)),
      places_(std::move(places)), join_timer_(ws_.get_executor())
{
}

template <class Stream> WsSession<Stream>::~WsSession()
{
	context_.connections.remove(registration_);
}

template <class Stream> void WsSession<Stream>::accept(beast::http::request<beast::http::string_body> request)
{
	// Built here and not in the constructor: weak_from_this() yields nothing until a shared_ptr
	// owns the session.
	channel_.emplace(context_.services, context_.store_work, user_, this->weak_from_this());
	// The callback keeps only a weak reference, so the budget does not prolong the session, and it
	// posts because drop() changes state that belongs to the socket's strand.
	outbox_place_ = OutboxBudget::enroll(context_.outbox_budget, [weak = this->weak_from_this()] {
		if (auto self = weak.lock())
			net::post(self->ws_.get_executor(), [self] {
				if (self->finished_)
					return;
				Log::warn("signaling_slow_consumer",
					  {{"user_id", self->user_.user_id}, {"budget", "process"}});
				self->drop();
			});
	});
	registration_ = context_.connections.add(this->weak_from_this());
	// The TCP stream's own timer is switched off because the WebSocket timeouts below take over;
	// two timers on one connection would interfere.
	beast::get_lowest_layer(ws_).expires_never();
	auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
	// Keep-alive pings go out during silence, so a quiet client that still answers stays
	// connected, while one that has vanished is dropped after about 60 seconds.
	timeouts.idle_timeout = std::chrono::seconds(60);
	timeouts.keep_alive_pings = true;
	ws_.set_option(timeouts);
	// Frames are read in pieces and anything over the message limit is skipped, not kept; a
	// frame beyond even this is no mistake of a plug-in and ends the connection.
	ws_.read_message_max(
		std::max(context_.services.config.max_ws_frame_bytes, context_.services.config.max_ws_message_bytes));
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
	// A connection that never joins a room only holds a place: it goes after a few seconds.
	join_timer_.expires_after(std::chrono::seconds(context_.services.config.ws_join_timeout_seconds));
	// The timer holds a weak reference so that waiting does not keep a finished session alive.
	// Cancelling it arrives here as an error and does nothing.
	join_timer_.async_wait([weak = this->weak_from_this()](beast::error_code ec) {
		auto self = weak.lock();
		if (ec || !self)
			return;
		// joined() is asked on the channel's strand, behind the frames already queued there, so a
		// join that is waiting its turn still counts. close() then posts back to the socket's
		// strand.
		self->on_channel(
			[self] {
				if (!self->channel_->joined()) {
					Log::warn("signaling_join_timeout", {{"user_id", self->user_.user_id}});
					self->close("no join");
				}
			},
			nullptr);
	});
	read();
}

template <class Stream> void WsSession<Stream>::read()
{
	// No new read starts once closing: async_close itself reads on until the client's close frame.
	if (closing_ || finished_)
		return;
	ws_.async_read_some(buffer_, read_chunk,
			    beast::bind_front_handler(&WsSession::on_read, this->shared_from_this()));
}

template <class Stream> void WsSession<Stream>::on_read(beast::error_code ec, std::size_t)
{
	if (ec) {
		if (ec == websocket::error::message_too_big)
			Log::warn("signaling_oversize_close", {{"user_id", user_.user_id}, {"remote", remote_}});
		finish();
		return;
	}
	// A message is judged piece by piece. With a limit of 20000 bytes, two full pieces of 16384
	// make 32768 and trip it; from then on each piece is thrown away until the message ends, so
	// the flag must outlast the single read.
	if (oversize_ || buffer_.size() > context_.services.config.max_ws_message_bytes) {
		if (!oversize_)
			buffer_.shrink_to_fit();
		oversize_ = true;
		buffer_.consume(buffer_.size());
	}
	if (!ws_.is_message_done())
		return read();
	// An oversize message is still passed on, without its text, so that the channel can count and
	// answer it in its proper order.
	const Frame kind = oversize_ ? Frame::Oversize : ws_.got_text() ? Frame::Text : Frame::Binary;
	std::string text = kind == Frame::Text ? beast::buffers_to_string(buffer_.data()) : std::string();
	buffer_.consume(buffer_.size());
	oversize_ = false;
	handle(kind, std::move(text));
}

template <class Stream> void WsSession<Stream>::handle(Frame kind, std::string text)
{
	auto self = this->shared_from_this();
	const std::size_t bytes = text.size();
	// Both counters belong to the socket's strand: they go up here and come down in handled(),
	// which on_channel() posts back to it. Binary and oversize frames add no bytes, so only the
	// frame count bounds them.
	++frames_waiting_;
	bytes_waiting_ += bytes;
	on_channel(
		[self, kind, text = std::move(text)] {
			// Frames read ahead of a close are not answered.
			if (self->frames_ignored_)
				return;
			// Admission comes before the kind is looked at, so binary and oversize frames use up
			// the allowance just as text does.
			switch (self->channel_->admit()) {
			case SignalingChannel::Verdict::Abuse:
				// Set right here because the close is only posted: frames already queued on this
				// strand would otherwise run before it takes effect.
				self->frames_ignored_ = true;
				Log::warn("signaling_flood_close",
					  {{"user_id", self->user_.user_id}, {"remote", self->remote_}});
				net::post(self->ws_.get_executor(),
					  [self] { self->close_now(websocket::close_code::policy_error, "flood"); });
				return;
			case SignalingChannel::Verdict::Refused:
				self->deliver(std::make_shared<const std::string>(
					R"({"type":"error","code":"rate-limited"})"));
				return;
			case SignalingChannel::Verdict::Handle:
				break;
			}
			if (kind == Frame::Oversize)
				self->channel_->on_oversize();
			else if (kind == Frame::Binary)
				self->channel_->on_binary();
			else
				self->channel_->on_text(text);
		},
		[self, bytes] { self->handled(bytes); });
	// With 31 frames waiting another read starts; the 32nd pauses reading, as does reaching the
	// byte limit earlier.
	if (frames_waiting_ < frames_ahead && bytes_waiting_ < context_.services.config.max_ws_message_bytes)
		read();
	else
		read_paused_ = true;
}

template <class Stream> void WsSession<Stream>::handled(std::size_t bytes)
{
	--frames_waiting_;
	bytes_waiting_ -= bytes;
	// Only a paused session restarts here. Otherwise a read is already under way, and a Beast
	// stream allows just one at a time.
	if (read_paused_) {
		read_paused_ = false;
		read();
	}
}

template <class Stream> void WsSession<Stream>::on_channel(std::function<void()> work, std::function<void()> then)
{
	// Posting to one strand keeps frames in arrival order and never runs two at once. If `work`
	// throws, `then` is skipped, so a paused read stays paused while the connection closes.
	net::post(channel_strand_, [self = this->shared_from_this(), work = std::move(work), then = std::move(then)] {
		try {
			work();
		} catch (const std::exception &e) {
			Log::error("signaling_failed", {{"user_id", self->user_.user_id}, {"what", e.what()}});
			net::post(self->ws_.get_executor(),
				  [self] { self->close_now(websocket::close_code::internal_error, "server error"); });
			return;
		}
		if (then)
			net::post(self->ws_.get_executor(), then);
	});
}

template <class Stream> void WsSession<Stream>::deliver(std::shared_ptr<const std::string> text)
{
	// The outbox and its flags are touched only on the socket's strand, which is why callers on
	// other threads can use this without a lock.
	net::post(ws_.get_executor(), [self = this->shared_from_this(), text = std::move(text)]() mutable {
		if (self->closing_ || self->finished_)
			return;
		// Counted in bytes: a client that stops reading costs at most this much, however it is sent to.
		if (self->outbox_bytes_ + text->size() > self->context_.services.config.ws_outbox_bytes) {
			Log::warn("signaling_slow_consumer", {{"user_id", self->user_.user_id}});
			self->drop();
			return;
		}
		const std::size_t bytes = text->size();
		// Counted and queued before the shared budget is asked, so that if it refuses, drop()
		// finds this message in the outbox and takes its bytes off too.
		self->outbox_bytes_ += bytes;
		self->outbox_.push_back(std::move(text));
		// Many slow readers together: the longest queue goes, here or elsewhere.
		if (!self->outbox_place_->add(bytes)) {
			Log::warn("signaling_slow_consumer", {{"user_id", self->user_.user_id}, {"budget", "process"}});
			self->drop();
			return;
		}
		if (!self->writing_)
			self->write_next();
	});
}

template <class Stream> void WsSession<Stream>::write_next()
{
	// A close goes out after what was queued before it; a dropped client gets nothing more.
	if (outbox_.empty() || (closing_ && !close_reason_)) {
		writing_ = false;
		// Resetting the reason after starting the close keeps a later call from starting a second
		// one.
		if (close_reason_) {
			ws_.async_close(*close_reason_,
					[self = this->shared_from_this()](beast::error_code) { self->finish(); });
			close_reason_.reset();
		}
		return;
	}
	writing_ = true;
	ws_.text(true);
	// The buffer only points at the text, so the front entry stays queued until on_write() removes
	// it.
	ws_.async_write(net::buffer(*outbox_.front()),
			[self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->on_write(ec); });
}

template <class Stream> void WsSession<Stream>::on_write(beast::error_code ec)
{
	// The bytes are given back even when the write failed, including for the one message drop()
	// leaves behind.
	if (!outbox_.empty()) {
		outbox_bytes_ -= outbox_.front()->size();
		outbox_place_->remove(outbox_.front()->size());
		outbox_.pop_front();
	}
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
	// The first close wins; later calls change neither its code nor its reason.
	if (closing_ || finished_)
		return;
	closing_ = true;
	frames_ignored_ = true;
	join_timer_.cancel();
	close_reason_ = websocket::close_reason(code, reason);
	// If a write is in flight, on_write() leads to write_next(), which sends the close once the
	// queue is empty.
	if (!writing_)
		write_next();
}

template <class Stream> void WsSession<Stream>::drop()
{
	// closing_ without a reason is how write_next() recognises a dropped client.
	closing_ = true;
	close_reason_.reset();
	join_timer_.cancel();
	// A write in flight still points at the front message; it ends with an error once the socket goes.
	const auto kept = writing_ ? std::next(outbox_.begin()) : outbox_.begin();
	// With 100, 200 and 300 bytes queued and the first being written, 500 come off now and the
	// last 100 in on_write().
	std::size_t dropped = 0;
	for (auto it = kept; it != outbox_.end(); ++it)
		dropped += (*it)->size();
	outbox_.erase(kept, outbox_.end());
	outbox_bytes_ -= dropped;
	if (outbox_place_)
		outbox_place_->remove(dropped);
	beast::error_code ignored;
	beast::get_lowest_layer(ws_).socket().close(ignored);
	finish();
}

template <class Stream> void WsSession<Stream>::finish()
{
	// Read errors, write errors, a completed close and drop() can all arrive here for one
	// connection; the guard lets on_closed() be queued only once.
	if (finished_)
		return;
	finished_ = true;
	frames_ignored_ = true;
	join_timer_.cancel();
	// Queued behind the frames already posted, so the channel sees its end last.
	if (channel_)
		on_channel([self = this->shared_from_this()] { self->channel_->on_closed(); }, nullptr);
	Log::info("signaling_closed", {{"user_id", user_.user_id}, {"remote", remote_}});
}

// The template bodies live in this source file, so each stream type in use has to be instantiated
// here or it will not link.
template class WsSession<beast::tcp_stream>;
template class WsSession<beast::ssl_stream<beast::tcp_stream>>;

} // namespace duetcast
