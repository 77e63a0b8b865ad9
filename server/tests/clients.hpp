#pragma once

#include <boost/json/value.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace duetcast::testing {

using namespace std::chrono_literals;

struct HttpReply {
	unsigned status = 0;
	std::string body;
	boost::json::value json; // null when the body is not JSON
	std::map<std::string, std::string> headers;

	std::string message() const; // the "message" of an error body
};

// One request on a fresh loopback connection, bounded to a few seconds.
HttpReply http(std::uint16_t port, const std::string &method, const std::string &target, const std::string &body = {},
	       const std::string &bearer = {});
// The same with headers of the caller's choosing; an empty value removes a header the
// request would otherwise carry (Host, Content-Type).
HttpReply http_with(std::uint16_t port, const std::string &method, const std::string &target, const std::string &body,
		    const std::string &bearer, const std::map<std::string, std::string> &headers);
// Writes raw bytes, then reads whatever comes back until the server closes or `wait` passes.
std::string raw_exchange(std::uint16_t port, const std::string &bytes, std::chrono::milliseconds wait = 3000ms);

// A real WebSocket client (Boost.Beast) running on its own thread; frames are queued for receive().
class WsClient {
public:
	WsClient();
	~WsClient();

	// Returns the HTTP status of the handshake: 101 when the WebSocket is open.
	unsigned connect(std::uint16_t port, const std::string &target);
	void send(const std::string &text);
	void send_binary(const std::string &bytes);
	std::optional<std::string> receive(std::chrono::milliseconds wait = 3000ms);
	std::optional<boost::json::value> receive_json(std::chrono::milliseconds wait = 3000ms);
	// Waits for the server's close; returns its reason text, or nullopt when it stays open.
	std::optional<std::string> wait_closed(std::chrono::milliseconds wait = 3000ms);
	void close();

private:
	struct Impl;
	std::unique_ptr<Impl> impl_;
};

} // namespace duetcast::testing
