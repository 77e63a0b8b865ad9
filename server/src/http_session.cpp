#include "http_session.hpp"

#include "log.hpp"
#include "secrets.hpp"
#include "static_files.hpp"
#include "ws_session.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>

#include <type_traits>

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;

namespace duetcast {
namespace {

constexpr std::size_t header_limit = 16 * 1024;
constexpr auto write_timeout = std::chrono::seconds(10);

template <class Stream> constexpr bool is_tls = !std::is_same_v<Stream, beast::tcp_stream>;

std::string query_item(const std::string &query, const std::string &name)
{
	std::size_t start = 0;
	while (start <= query.size()) {
		const auto end = std::min(query.find('&', start), query.size());
		const std::string item = query.substr(start, end - start);
		if (item.rfind(name + "=", 0) == 0)
			return item.substr(name.size() + 1);
		start = end + 1;
	}
	return {};
}

} // namespace

template <class Stream>
HttpSession<Stream>::HttpSession(Stream stream, ServerContext &context, std::string remote)
    : stream_(std::move(stream)), context_(context), remote_(std::move(remote)), deadline_(stream_.get_executor())
{
}

template <class Stream> HttpSession<Stream>::~HttpSession()
{
	context_.connections.remove(registration_);
}

template <class Stream> void HttpSession<Stream>::run()
{
	registration_ = context_.connections.add(this->weak_from_this());
	net::dispatch(stream_.get_executor(), [self = this->shared_from_this()] {
		if constexpr (is_tls<Stream>) {
			beast::get_lowest_layer(self->stream_)
				.expires_after(
					std::chrono::seconds(self->context_.services.config.request_timeout_seconds));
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
	if (stopping_)
		return close();
	parser_.emplace();
	parser_->body_limit(context_.services.config.max_body_bytes);
	parser_->header_limit(header_limit);
	// One deadline for the whole request: a client trickling bytes gets no more time than a silent one.
	beast::get_lowest_layer(stream_).expires_never();
	timed_out_ = false;
	deadline_.expires_after(std::chrono::seconds(context_.services.config.request_timeout_seconds));
	deadline_.async_wait([weak = this->weak_from_this()](beast::error_code ec) {
		auto self = weak.lock();
		if (ec || !self)
			return;
		self->timed_out_ = true;
		beast::error_code ignored;
		beast::get_lowest_layer(self->stream_).socket().cancel(ignored);
	});
	http::async_read(stream_, buffer_, *parser_,
			 beast::bind_front_handler(&HttpSession::on_read, this->shared_from_this()));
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
	if (ec == http::error::end_of_stream || ec == net::error::operation_aborted)
		return close();
	if (ec == http::error::body_limit)
		return send(413, "Żądanie jest zbyt duże.", false);
	if (ec == http::error::header_limit)
		return send(431, "Nagłówki żądania są zbyt duże.", false);
	if (ec) {
		if (ec.category() == http::make_error_code(http::error::bad_target).category())
			return send(400, "Nieprawidłowe żądanie HTTP.", false);
		return close();
	}
	handle(parser_->release());
}

template <class Stream> void HttpSession<Stream>::handle(Request request)
{
	busy_ = true;
	const std::string target(request.target());
	if (target.empty() || target.front() != '/')
		return send(400, "Nieprawidłowe żądanie HTTP.", false);
	const auto question = target.find('?');
	const std::string path = target.substr(0, question);
	const std::string query = question == std::string::npos ? std::string() : target.substr(question + 1);

	if (auto page = StaticFiles::respond(request.method(), path, request.version(), request.keep_alive()))
		return reply(std::move(*page));
	if (path == "/ws") {
		if (request.method() == http::verb::get && beast::websocket::is_upgrade(request))
			return upgrade(std::move(request), query);
		return send(426, "Ten adres obsługuje tylko połączenia WebSocket.", request.keep_alive());
	}

	ApiRequest api_request{std::string(request.method_string()), path, std::move(request.body()),
			       std::string(request[http::field::authorization]), remote_};
	const unsigned version = request.version();
	const bool keep_alive = request.keep_alive();
	net::post(context_.workers, [self = this->shared_from_this(), api_request = std::move(api_request), version,
				     keep_alive] {
		ApiResponse result = self->context_.api.handle(api_request);
		net::post(self->stream_.get_executor(), [self, result = std::move(result), version, keep_alive] {
			Response response{static_cast<http::status>(result.status), version};
			response.set(http::field::content_type, "application/json; charset=utf-8");
			response.set(http::field::cache_control, "no-store");
			for (const auto &[name, value] : result.headers)
				response.set(name, value);
			response.keep_alive(keep_alive);
			response.body() = result.body;
			response.prepare_payload();
			self->reply(std::move(response));
		});
	});
}

template <class Stream> void HttpSession<Stream>::upgrade(Request request, const std::string &query)
{
	// The signalling token is single-use: taking it here spends it whether or not the upgrade completes.
	const std::string token = query_item(query, "token");
	std::optional<TokenGrant> grant;
	if (!token.empty())
		grant = context_.services.store->take_token(TokenKind::Signaling, Secrets::token_digest(token),
							    context_.services.clock->now());
	if (!grant) {
		Log::warn("signaling_refused", {{"remote", remote_}});
		return send(401, "Token sygnalizacji jest nieprawidłowy lub wygasł.", false);
	}
	upgraded_ = true;
	auto session = std::make_shared<WsSession<Stream>>(std::move(stream_), context_, std::move(*grant), remote_);
	session->accept(std::move(request));
}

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
	busy_ = true;
	const bool keep_alive = response.keep_alive() && !stopping_;
	response.keep_alive(keep_alive);
	pending_ = std::make_shared<Response>(std::move(response));
	beast::get_lowest_layer(stream_).expires_after(write_timeout);
	http::async_write(stream_, *pending_,
			  beast::bind_front_handler(&HttpSession::on_write, this->shared_from_this(), keep_alive));
}

template <class Stream> void HttpSession<Stream>::on_write(bool keep_alive, beast::error_code ec, std::size_t)
{
	busy_ = false;
	pending_.reset();
	if (ec || !keep_alive)
		return close();
	read();
}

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
	beast::error_code ignored;
	if constexpr (is_tls<Stream>) {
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

template class HttpSession<beast::tcp_stream>;
template class HttpSession<beast::ssl_stream<beast::tcp_stream>>;

} // namespace duetcast
