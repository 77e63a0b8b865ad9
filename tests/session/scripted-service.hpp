// A stand-in for the Duetcast service on 127.0.0.1 with canned REST replies and a scripted
// signalling WebSocket, for the cases the real service never produces. It records every request
// and every frame it receives. One thread per connection; the destructor stops them all.
#pragma once

#ifndef BOOST_ASIO_NO_DEPRECATED
#define BOOST_ASIO_NO_DEPRECATED
#endif

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvan::test {

struct CannedReply {
	unsigned status = 200;
	std::string body;
	// Held back this long before it is sent (cut short when the service stops).
	std::chrono::milliseconds delay{0};
};

struct RecordedRequest {
	std::string method;
	std::string target;
	std::map<std::string, std::string> headers; // names in lower case
	std::string body;
	bool has_header(const std::string &name) const { return headers.count(name) > 0; }
};

// One step of the signalling script, run after the first "join" frame: send a text or binary
// frame, pause, or close the channel.
struct ScriptStep {
	enum class Kind { Text, Binary, Pause, Close } kind;
	std::string text;
	std::chrono::milliseconds pause{0};

	static ScriptStep send(std::string text) { return {Kind::Text, std::move(text), {}}; }
	static ScriptStep binary(std::string bytes) { return {Kind::Binary, std::move(bytes), {}}; }
	static ScriptStep wait(std::chrono::milliseconds time) { return {Kind::Pause, {}, time}; }
	static ScriptStep close() { return {Kind::Close, {}, {}}; }
};

class ScriptedService {
public:
	// A login, a room with only oneself in it, a signalling token and one STUN server on a port
	// where nothing answers, for a user with the given id.
	static std::map<std::string, CannedReply> default_replies(const std::string &user_id);

	explicit ScriptedService(std::map<std::string, CannedReply> replies);
	~ScriptedService();
	ScriptedService(const ScriptedService &) = delete;
	ScriptedService &operator=(const ScriptedService &) = delete;

	unsigned short port() const { return listen_port; }
	std::string base_url() const { return "http://127.0.0.1:" + std::to_string(listen_port); }

	// The frames sent after "joined" on each WebSocket; "joined" itself is always answered.
	void set_script(std::vector<ScriptStep> steps);

	std::vector<RecordedRequest> requests() const;
	std::vector<std::string> frames() const;     // text frames the clients sent, in order
	std::vector<std::string> ws_targets() const; // request targets of the WebSocket handshakes
	std::vector<std::string> frames_of_type(const std::string &type) const;

private:
	void accept_loop();
	void serve(boost::asio::ip::tcp::socket socket);
	bool pause(std::chrono::milliseconds time);

	std::map<std::string, CannedReply> replies;
	boost::asio::io_context io;
	boost::asio::ip::tcp::acceptor acceptor{io};
	unsigned short listen_port = 0;
	std::atomic<bool> stopping{false};

	mutable std::mutex mutex;
	std::condition_variable stop_signal;
	std::vector<ScriptStep> script;
	std::vector<RecordedRequest> recorded_requests;
	std::vector<std::string> recorded_frames;
	std::vector<std::string> recorded_ws_targets;
	std::list<int> fds;
	std::list<std::thread> threads;
	std::thread accept_thread;
};

} // namespace korvan::test
