// A TCP proxy on 127.0.0.1 in front of the service that sees the text frames clients send on their
// signalling WebSockets. Optionally it drops every relayed ICE candidate that is not a relay
// candidate, so two peers behind it can only meet through the TURN server. Everything else passes
// unchanged, byte for byte.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <vector>
#include <thread>

namespace korvan::test {

class SignalingProxy {
public:
	SignalingProxy(std::uint16_t service_port, bool relay_candidates_only);
	~SignalingProxy();
	SignalingProxy(const SignalingProxy &) = delete;
	SignalingProxy &operator=(const SignalingProxy &) = delete;

	std::uint16_t port() const { return listen_port; }
	std::string base_url() const { return "http://127.0.0.1:" + std::to_string(listen_port); }
	int dropped() const;
	// Text frames the clients sent, in order, including dropped ones.
	std::vector<std::string> frames() const;

private:
	void accept_loop();
	void serve(int client);
	void track(int fd);

	std::uint16_t service_port;
	bool relay_only;
	std::uint16_t listen_port = 0;
	int listener = -1;
	mutable std::mutex mutex;
	bool stopping = false;
	int dropped_candidates = 0;
	std::vector<std::string> client_frames;
	std::list<int> fds;
	std::list<std::thread> threads;
	std::thread accept_thread;
};

} // namespace korvan::test
