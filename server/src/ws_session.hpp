#pragma once

#include "connection_quota.hpp"
#include "connections.hpp"
#include "relay.hpp"
#include "server_context.hpp"
#include "signaling_channel.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace duetcast {

// One signalling WebSocket over a plain or TLS stream. Socket work runs on the stream's strand;
// the protocol (SignalingChannel, which asks the store to join) runs on a strand of the worker pool, one
// frame at a time, in order. Reading goes on while a few frames wait there (a burst of candidates
// does not pay a thread hand-off per frame), up to a budget of bytes. deliver() and close() may be
// called from anywhere.
template <class Stream>
class WsSession : public RelayPeer, public Closable, public std::enable_shared_from_this<WsSession<Stream>> {
public:
	WsSession(Stream stream, ServerContext &context, TokenGrant user, std::string remote,
		  std::vector<ConnectionQuota::Ticket> places);
	~WsSession() override;

	void accept(boost::beast::http::request<boost::beast::http::string_body> request);

	void deliver(std::shared_ptr<const std::string> text) override;
	void close(const std::string &reason) override;
	void shutdown() override;

private:
	enum class Frame { Text, Binary, Oversize };

	void on_accept(boost::beast::error_code ec);
	void read();
	void on_read(boost::beast::error_code ec, std::size_t bytes);
	void handle(Frame kind, std::string text);
	// The channel has handled a frame of that size: resumes a paused read.
	void handled(std::size_t bytes);
	// Runs `work` on the channel's strand, then `then` (if any) on the socket's; a failure there
	// (the store) ends this connection only.
	void on_channel(std::function<void()> work, std::function<void()> then);
	void write_next();
	void on_write(boost::beast::error_code ec);
	void close_now(boost::beast::websocket::close_code code, const std::string &reason);
	// For a client that does not read: nothing more is sent, the socket just goes.
	void drop();
	void finish();

	boost::beast::websocket::stream<Stream> ws_;
	ServerContext &context_;
	std::string remote_;
	std::optional<SignalingChannel> channel_;
	boost::asio::strand<boost::asio::thread_pool::executor_type> channel_strand_;
	TokenGrant user_;
	std::vector<ConnectionQuota::Ticket> places_;
	boost::beast::flat_buffer buffer_;
	bool oversize_ = false; // the message being read went over the limit and is being skipped
	// Frames handed to the channel and not yet handled, and their bytes; reading pauses beyond a
	// budget and resumes as they are handled.
	std::size_t frames_waiting_ = 0;
	std::size_t bytes_waiting_ = 0;
	bool read_paused_ = false;
	// Set once the connection is closing or flooding: frames still waiting for the channel are
	// dropped. Written on either strand.
	std::atomic<bool> frames_ignored_{false};
	// A close waiting for the messages queued before it.
	std::optional<boost::beast::websocket::close_reason> close_reason_;
	boost::asio::steady_timer join_timer_;
	std::deque<std::shared_ptr<const std::string>> outbox_;
	std::size_t outbox_bytes_ = 0;
	std::unique_ptr<OutboxBudget::Place> outbox_place_; // the same bytes in the process-wide budget
	bool writing_ = false;
	bool closing_ = false;
	bool finished_ = false;
	std::uint64_t registration_ = 0;
};

} // namespace duetcast
