#pragma once

#include "connection_quota.hpp"
#include "connections.hpp"
#include "server_context.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace duetcast {

// One HTTP connection (plain or TLS): reads requests one at a time, answers REST calls through
// the Api on the database's pool (the hashing pool for logins), and hands "/ws" upgrades to a WsSession.
template <class Stream> class HttpSession : public Closable, public std::enable_shared_from_this<HttpSession<Stream>> {
public:
	// `place` holds the connection's place in its client address's quota (empty for a trusted
	// proxy); a signalling socket made of this connection keeps it.
	HttpSession(Stream stream, ServerContext &context, std::string remote, ConnectionQuota::Ticket place);
	~HttpSession() override;

	void run();
	void shutdown() override;

private:
	using Request = boost::beast::http::request<boost::beast::http::string_body>;
	using Response = boost::beast::http::response<boost::beast::http::string_body>;

	void read();
	// Closes a connection that stays silent for the idle time-out; once a request has begun it
	// gets until `request_end`.
	void watch(std::chrono::steady_clock::time_point request_end);
	void on_read(boost::beast::error_code ec, std::size_t bytes);
	void handle(Request request);
	void upgrade(Request request, const std::string &query, const std::string &client);
	// Database work that waited in the queue longer than a statement may take is answered 503
	// instead of being done.
	bool waited_too_long(std::chrono::steady_clock::time_point queued_at) const;
	void open_signaling(Request request, std::optional<TokenGrant> grant, bool failed, const std::string &client);
	Response api_response(const ApiResponse &result, unsigned version, bool keep_alive);
	bool host_allowed(std::string_view host) const;
	void reply(Response response);
	void send(unsigned status, const std::string &message, bool keep_alive);
	void on_write(bool keep_alive, boost::beast::error_code ec, std::size_t bytes);
	void close();

	Stream stream_;
	ServerContext &context_;
	std::string remote_; // the socket's peer
	ConnectionQuota::Ticket place_;
	boost::beast::flat_buffer buffer_;
	std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
	std::shared_ptr<Response> pending_;
	// Our own deadline rather than the stream's: an expired stream closes the socket, and a
	// half-sent request still deserves its 408.
	boost::asio::steady_timer deadline_;
	bool timed_out_ = false;
	std::uint64_t registration_ = 0;
	bool upgraded_ = false;
	bool busy_ = false;     // a request is being answered
	bool stopping_ = false; // the server is shutting down
};

} // namespace duetcast
