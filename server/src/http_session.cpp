/*
 * Drives one HTTP connection as a chain of asynchronous steps on the stream's executor: run() does
 * any TLS handshake, read() parses one request under a deadline, handle() picks the answer, and
 * on_write() starts the next read or closes. API and token work runs on other threads, which post
 * their result back to the executor before the socket or the flags are touched. Each pending
 * handler except the deadline's holds a shared pointer to the session and so keeps it alive. A
 * "/ws" upgrade moves the stream into a WsSession, after which this object must leave it alone.
 */
#include "http_session.hpp"

#include "log.hpp"
#include "secrets.hpp"
#include "static_files.hpp"
#include "ws_session.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <type_traits>

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;

namespace duetcast {
namespace {

constexpr std::size_t header_limit = 16 * 1024;
constexpr const char *hashing_busy_text = "Serwer jest teraz zajęty — spróbuj ponownie za chwilę.";
constexpr const char *store_busy_text = "Baza danych serwera jest teraz zajęta — spróbuj ponownie za chwilę.";
constexpr auto write_timeout = std::chrono::seconds(10);

// 503 with a hint to come back in a second.
ApiResponse busy(const char *text)
{
	ApiResponse response = Api::error(503, text);
	response.headers.emplace_back("Retry-After", "1");
	return response;
}

// Anything but a bare tcp_stream counts as TLS, so a third stream type would take the TLS
// branches.
template <class Stream> constexpr bool is_tls = !std::is_same_v<Stream, beast::tcp_stream>;

// Returns the text after "name=" in the first item that matches, with no percent-decoding, or an
// empty string. For "a=1&token=xyz" the first pass looks at "a=1", the second starts at 4 and
// returns "xyz".
std::string query_item(const std::string &query, const std::string &name)
{
	std::size_t start = 0;
	while (start <= query.size()) {
		// The last item has no '&' after it: min() turns npos into the end of the string, and
		// start then passes size() and ends the loop.
		const auto end = std::min(query.find('&', start), query.size());
		const std::string item = query.substr(start, end - start);
		if (item.rfind(name + "=", 0) == 0)
			return item.substr(name.size() + 1);
		start = end + 1;
	}
	return {};
}

// Every line of a header that may be given several times, as one comma-separated list: a proxy
// that appends a line of its own after the client's leaves the truth in the last one.
std::string all_lines(const http::fields &fields, const std::string &name)
{
	std::string joined;
	for (auto [it, end] = fields.equal_range(name); it != end; ++it) {
		if (!joined.empty())
			joined += ", ";
		joined.append(it->value().data(), it->value().size());
	}
	return joined;
}

} // namespace

template <class Stream>
HttpSession<Stream>::HttpSession(Stream stream, ServerContext &context, std::string remote,
				 ConnectionQuota::Ticket place)
    : stream_(std::move(stream)), context_(context), remote_(std::move(remote)), place_(std::move(place)),
      deadline_(stream_.get_executor())
{
}

template <class Stream> HttpSession<Stream>::~HttpSession()
{
	// Ids start at 1, so a session that was never run removes nothing with its initial 0.
	context_.connections.remove(registration_);
}

template <class Stream> void HttpSession<Stream>::run()
{
	// Registered here and not in the constructor, where weak_from_this() would still be empty.
	registration_ = context_.connections.add(this->weak_from_this());
	net::dispatch(stream_.get_executor(), [self = this->shared_from_this()] {
		if constexpr (is_tls<Stream>) {
			const Config &config = self->context_.services.config;
			// The handshake gets the shorter of the two limits: with 30 and 10 seconds it must
			// finish in 10. read() then switches this stream timer off and relies on deadline_.
			beast::get_lowest_layer(self->stream_)
				.expires_after(std::chrono::seconds(
					std::min(config.idle_timeout_seconds, config.request_timeout_seconds)));
			self->stream_.async_handshake(net::ssl::stream_base::server, [self](beast::error_code ec) {
				if (ec)
					return self->close();
				self->read();
			});
		} else {
			self->read();
		}
	});
}

template <class Stream> void HttpSession<Stream>::read()
{
	// A stop that arrived while the previous answer was being written did not cancel anything, so
	// it is noticed here.
	if (stopping_)
		return close();
	// A parser serves a single message, so each request gets a new one. buffer_ is kept, since it
	// may already hold the start of the next request.
	parser_.emplace();
	parser_->body_limit(context_.services.config.max_body_bytes);
	parser_->header_limit(header_limit);
	// One deadline for the whole request: a client trickling bytes gets no more time than a silent one.
	beast::get_lowest_layer(stream_).expires_never();
	timed_out_ = false;
	watch(std::chrono::steady_clock::now() +
	      std::chrono::seconds(context_.services.config.request_timeout_seconds));
	http::async_read(stream_, buffer_, *parser_,
			 beast::bind_front_handler(&HttpSession::on_read, this->shared_from_this()));
}

// Until the first byte arrives the deadline is the earlier of silence and request end; after that
// only the request end counts. With 5 seconds of silence and 30 per request, a client that starts
// at second 3 is looked at when the timer fires at 5, and the timer is then set for 30.
template <class Stream> void HttpSession<Stream>::watch(std::chrono::steady_clock::time_point request_end)
{
	const auto silence_end =
		std::chrono::steady_clock::now() + std::chrono::seconds(context_.services.config.idle_timeout_seconds);
	deadline_.expires_at(parser_->got_some() ? request_end : std::min(silence_end, request_end));
	// The pointer is weak so that a waiting timer does not by itself keep a finished session
	// alive.
	deadline_.async_wait([weak = this->weak_from_this(), request_end](beast::error_code ec) {
		auto self = weak.lock();
		if (ec || !self)
			return;
		if (self->parser_->got_some() && std::chrono::steady_clock::now() < request_end)
			return self->watch(request_end);
		// The flag is raised before the cancel so that on_read() can tell a time-out from a
		// shutdown(), which aborts the read with the same error. Cancelling leaves the socket open
		// for the 408.
		self->timed_out_ = true;
		beast::error_code ignored;
		beast::get_lowest_layer(self->stream_).socket().cancel(ignored);
	});
}

template <class Stream> void HttpSession<Stream>::on_read(beast::error_code ec, std::size_t)
{
	deadline_.cancel();
	if (ec && timed_out_) {
		// Nothing arrived at all: just hang up; a half-sent request gets told why.
		if (parser_->got_some())
			return send(408, "Przekroczono czas oczekiwania na żądanie.", false);
		return close();
	}
	// Either the client hung up between requests or shutdown() cancelled the read; neither calls
	// for an answer.
	if (ec == http::error::end_of_stream || ec == net::error::operation_aborted)
		return close();
	if (ec == http::error::body_limit)
		return send(413, "Żądanie jest zbyt duże.", false);
	if (ec == http::error::header_limit)
		return send(431, "Nagłówki żądania są zbyt duże.", false);
	if (ec) {
		// bad_target only serves to get at the category Beast uses for its HTTP errors: malformed
		// input is told 400, while a socket or TLS error just closes the connection.
		if (ec.category() == http::make_error_code(http::error::bad_target).category())
			return send(400, "Nieprawidłowe żądanie HTTP.", false);
		return close();
	}
	handle(parser_->release());
}

// Routes one request. The order matters: the target's form and the host are checked before pages,
// "/ws" and the API get to see it. No new read starts until the reply has been written, so answers
// leave in the order the requests came.
template <class Stream> void HttpSession<Stream>::handle(Request request)
{
	// Set first, so that shutdown() lets the answer finish.
	busy_ = true;
	const std::string target(request.target());
	if (target.empty() || target.front() != '/')
		return send(400, "Nieprawidłowe żądanie HTTP.", false);
	// "/a?b=1" gives the path "/a" and the query "b=1". Without a question mark, substr(0, npos)
	// takes the whole target.
	const auto question = target.find('?');
	const std::string path = target.substr(0, question);
	const std::string query = question == std::string::npos ? std::string() : target.substr(question + 1);
	// Behind a proxy one connection carries many clients: each request names its own.
	const std::string client = context_.client_address.resolve(
		remote_, all_lines(request, context_.services.config.client_address_header));

	// The health check also answers probes that address the machine by its IP.
	if (path != "/healthz" && !host_allowed(request[http::field::host]))
		return send(421, "Ten serwer nie obsługuje tej nazwy hosta.", false);

	// A page is answered at once, without a worker; an empty result lets the request go on to the
	// routes below.
	if (auto page =
		    context_.services.pages.respond(request.method(), path, request.version(), request.keep_alive()))
		return reply(std::move(*page));
	if (path == "/ws") {
		if (request.method() == http::verb::get && beast::websocket::is_upgrade(request))
			return upgrade(std::move(request), query, client);
		return send(426, "Ten adres obsługuje tylko połączenia WebSocket.", request.keep_alive());
	}

	// The job outlives this call and runs on another thread, so it gets strings of its own instead
	// of views into the request.
	ApiRequest api_request{std::string(request.method_string()),
			       path,
			       std::move(request.body()),
			       std::string(request[http::field::authorization]),
			       std::string(request[http::field::content_type]),
			       client};
	const unsigned version = request.version();
	const bool keep_alive = request.keep_alive();
	// Picks the pool below, and also spares the job the queue-time check, whose limit is the
	// database's time-out.
	const bool hashing = Api::hashes_password(path);
	const auto queued_at = std::chrono::steady_clock::now();
	auto work = [self = this->shared_from_this(), api_request = std::move(api_request), version, keep_alive,
		     hashing, queued_at] {
		ApiResponse result;
		// Measured when a worker picks the job up: with a database time-out of 5 seconds, a job
		// that queued for 6 is answered 503 and never reaches the API.
		if (!hashing && self->waited_too_long(queued_at)) {
			Log::warn("store_busy", {{"remote", api_request.remote}, {"waited", "too long"}});
			result = busy(store_busy_text);
		} else {
			// An exception must not escape the job, or no reply would be posted and the client
			// would wait in vain. Its text goes to the log only.
			try {
				result = self->context_.api.handle(api_request);
			} catch (const std::exception &e) {
				Log::error("request_failed", {{"path", api_request.path}, {"what", e.what()}});
				result = Api::error(500, "Błąd serwera — spróbuj ponownie później.");
			}
		}
		net::post(self->stream_.get_executor(), [self, result = std::move(result), version, keep_alive] {
			self->reply(self->api_response(result, version, keep_alive));
		});
	};
	// The health check needs no database: it says the instance runs even while that hangs.
	if (path == "/healthz") {
		net::post(context_.workers, std::move(work));
		return;
	}
	// Password hashing and database work each have their own threads and a bounded queue, apart
	// from signalling: a flood of either (or a database that hangs) is refused, not queued. Logins
	// may take hashing places that registrations may not.
	BoundedPool &pool = hashing ? context_.hashing : context_.store_work;
	const auto share = path == "/api/login" ? BoundedPool::Share::Reserved : BoundedPool::Share::Common;
	// This counts on a refused job never running; if it did, two replies would be written to one
	// request.
	if (!pool.try_post(std::move(work), share)) {
		Log::warn(hashing ? "hashing_busy" : "store_busy", {{"remote", client}});
		reply(api_response(busy(hashing ? hashing_busy_text : store_busy_text), version, keep_alive));
	}
}

template <class Stream>
typename HttpSession<Stream>::Response HttpSession<Stream>::api_response(const ApiResponse &result, unsigned version,
									 bool keep_alive)
{
	Response response{static_cast<http::status>(result.status), version};
	response.set(http::field::content_type, "application/json; charset=utf-8");
	response.set(http::field::cache_control, "no-store");
	// set() replaces a field of the same name, so the API's own headers win over the defaults
	// above.
	for (const auto &[name, value] : result.headers)
		response.set(name, value);
	response.keep_alive(keep_alive);
	response.body() = result.body;
	// Derives Content-Length from the body, so it has to come after the body is set.
	response.prepare_payload();
	return response;
}

template <class Stream> bool HttpSession<Stream>::waited_too_long(std::chrono::steady_clock::time_point queued_at) const
{
	// Its client has likely given up by now, and the database is likely the reason.
	return std::chrono::steady_clock::now() - queued_at >
	       std::chrono::seconds(context_.services.config.db_timeout_seconds);
}

// The port is cut off before comparing, so "name:8443" matches a public_host of "name", and
// public_host itself must carry no port. A '[' without its ']' leaves an empty host, because npos
// + 1 is 0.
template <class Stream> bool HttpSession<Stream>::host_allowed(std::string_view host) const
{
	const std::string &expected = context_.services.config.public_host;
	// With no name configured, the check is off.
	if (expected.empty())
		return true;
	// "name", "name:port", "[v6]" or "[v6]:port"; names compare without regard to case.
	if (!host.empty() && host.front() == '[')
		host = host.substr(0, host.find(']') + 1);
	else
		host = host.substr(0, host.find(':'));
	return beast::iequals(host, expected);
}

template <class Stream>
void HttpSession<Stream>::upgrade(Request request, const std::string &query, const std::string &client)
{
	// The signalling token is single-use: taking it spends it whether or not the upgrade completes.
	// The store is asked on a worker; the connection waits meanwhile.
	const std::string token = query_item(query, "token");
	// Shared so that the job and the handler it posts can pass the request along without copying
	// it; open_signaling() finally gets it by move.
	auto held = std::make_shared<Request>(std::move(request));
	const auto queued_at = std::chrono::steady_clock::now();
	const bool posted = context_.store_work.try_post([self = this->shared_from_this(), token, held, client,
							  queued_at] {
		// Gives up before take_token(), so this refusal does not spend the token.
		if (self->waited_too_long(queued_at)) {
			Log::warn("store_busy", {{"remote", client}, {"waited", "too long"}});
			net::post(self->stream_.get_executor(), [self] { self->send(503, store_busy_text, false); });
			return;
		}
		// Two outcomes are kept apart: an empty grant becomes a 401, a store that threw becomes a
		// 500. A missing token skips the store and ends as an empty grant.
		std::optional<TokenGrant> grant;
		bool failed = false;
		try {
			if (!token.empty())
				grant = self->context_.services.store->take_token(TokenKind::Signaling,
										  Secrets::token_digest(token),
										  self->context_.services.clock->now());
		} catch (const std::exception &e) {
			Log::error("signaling_token_failed", {{"what", e.what()}});
			failed = true;
		}
		net::post(self->stream_.get_executor(),
			  [self, held, grant = std::move(grant), failed, client]() mutable {
				  self->open_signaling(std::move(*held), std::move(grant), failed, client);
			  });
	});
	if (!posted) {
		Log::warn("store_busy", {{"remote", client}});
		send(503, store_busy_text, false);
	}
}

template <class Stream>
void HttpSession<Stream>::open_signaling(Request request, std::optional<TokenGrant> grant, bool failed,
					 const std::string &client)
{
	if (failed)
		return send(500, "Błąd serwera — spróbuj ponownie później.", false);
	if (!grant) {
		Log::warn("signaling_refused", {{"remote", client}});
		return send(401, "Token sygnalizacji jest nieprawidłowy lub wygasł.", false);
	}
	// The user's place is taken first and the address is tried only if that worked. When the
	// address is full, returning drops per_user and so gives the user's place back.
	auto per_user = context_.ws_per_user.try_acquire(grant->user_id);
	auto per_address = per_user ? context_.ws_per_address.try_acquire(ClientAddress::group(client)) : nullptr;
	if (!per_user || !per_address) {
		Log::warn("signaling_too_many", {{"user_id", grant->user_id}, {"remote", client}});
		return send(429, "Zbyt wiele połączeń sygnalizacji — zamknij inne i spróbuj ponownie.", false);
	}
	// Set before the stream is moved out, because close() and shutdown() look at it to keep off
	// the moved-from stream.
	upgraded_ = true;
	// place_ goes along with the two new tickets, so the connection still counts against its quota
	// once this session is gone.
	auto session = std::make_shared<WsSession<Stream>>(
		std::move(stream_), context_, std::move(*grant), client,
		std::vector<ConnectionQuota::Ticket>{per_user, per_address, place_});
	session->accept(std::move(request));
}

// Works without a request, since a failed read has none to offer; hence the fixed 11, which is
// HTTP/1.1. After a failed read the callers pass keep_alive as false, because the start of a next
// request can no longer be found.
template <class Stream> void HttpSession<Stream>::send(unsigned status, const std::string &message, bool keep_alive)
{
	ApiResponse error = Api::error(status, message);
	Response response{static_cast<http::status>(status), 11};
	response.set(http::field::content_type, "application/json; charset=utf-8");
	response.keep_alive(keep_alive);
	response.body() = error.body;
	response.prepare_payload();
	reply(std::move(response));
}

template <class Stream> void HttpSession<Stream>::reply(Response response)
{
	// Set here too, because on_read() sends its errors without going through handle().
	busy_ = true;
	// While stopping, the answer itself announces that the connection will close, and on_write()
	// gets the same value.
	const bool keep_alive = response.keep_alive() && !stopping_;
	response.keep_alive(keep_alive);
	// async_write() only refers to the message, so pending_ must own it until on_write().
	pending_ = std::make_shared<Response>(std::move(response));
	// Replaces the expires_never() of read(): a client that does not take its answer in time makes
	// the write fail, and on_write() closes.
	beast::get_lowest_layer(stream_).expires_after(write_timeout);
	http::async_write(stream_, *pending_,
			  beast::bind_front_handler(&HttpSession::on_write, this->shared_from_this(), keep_alive));
}

template <class Stream> void HttpSession<Stream>::on_write(bool keep_alive, beast::error_code ec, std::size_t)
{
	// Lowered before read(), so that a stop during the next wait can cancel it.
	busy_ = false;
	pending_.reset();
	if (ec || !keep_alive)
		return close();
	read();
}

// Only posts, so the flags change on the executor whichever thread calls. A cancelled read comes
// back to on_read() and closes there; a busy session closes after its answer, through reply() or
// read().
template <class Stream> void HttpSession<Stream>::shutdown()
{
	net::post(stream_.get_executor(), [self = this->shared_from_this()] {
		self->stopping_ = true;
		// A request being answered finishes first; an idle connection goes now.
		if (!self->busy_ && !self->upgraded_)
			beast::get_lowest_layer(self->stream_).cancel();
	});
}

template <class Stream> void HttpSession<Stream>::close()
{
	if (upgraded_)
		return;
	// Errors are ignored because the peer may be gone already and closing is all that remains.
	beast::error_code ignored;
	if constexpr (is_tls<Stream>) {
		// A TLS shutdown waits for the peer's own goodbye, so it is given 2 seconds; the socket is
		// closed whatever the result.
		beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(2));
		stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) {
			beast::error_code ignored;
			beast::get_lowest_layer(self->stream_).socket().close(ignored);
		});
	} else {
		stream_.socket().shutdown(net::ip::tcp::socket::shutdown_send, ignored);
		stream_.socket().close(ignored);
	}
}

// The members are defined in a .cpp, so each stream type in use has to be instantiated here.
template class HttpSession<beast::tcp_stream>;
template class HttpSession<beast::ssl_stream<beast::tcp_stream>>;

} // namespace duetcast
