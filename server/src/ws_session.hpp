#pragma once

#include "connections.hpp"
#include "relay.hpp"
#include "server_context.hpp"
#include "signaling_channel.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>
#include <memory>
#include <optional>
#include <string>

namespace duetcast {

// One signalling WebSocket over a plain or TLS stream. All its work runs on the stream's strand;
// deliver() and close() may be called from anywhere.
template <class Stream>
class WsSession : public RelayPeer, public Closable, public std::enable_shared_from_this<WsSession<Stream>> {
public:
	WsSession(Stream stream, ServerContext &context, TokenGrant user, std::string remote);
	~WsSession() override;

	void accept(boost::beast::http::request<boost::beast::http::string_body> request);

	void deliver(std::shared_ptr<const std::string> text) override;
	void close(const std::string &reason) override;
	void shutdown() override;

private:
	void on_accept(boost::beast::error_code ec);
	void read();
	void on_read(boost::beast::error_code ec, std::size_t bytes);
	void write_next();
	void on_write(boost::beast::error_code ec);
	void close_now(boost::beast::websocket::close_code code, const std::string &reason);
	void finish();

	boost::beast::websocket::stream<Stream> ws_;
	ServerContext &context_;
	std::string remote_;
	std::optional<SignalingChannel> channel_;
	TokenGrant user_;
	boost::beast::flat_buffer buffer_;
	std::deque<std::shared_ptr<const std::string>> outbox_;
	bool writing_ = false;
	bool closing_ = false;
	bool finished_ = false;
	std::uint64_t registration_ = 0;
};

} // namespace duetcast
