#pragma once

#include "child_process.hpp"
#include "in_process_server.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace duetcast::testing {

// The duetcast-server executable as a child process, its log captured to a file.
class ServerProcess {
public:
	// `env` entries are "NAME=value"; they form the whole environment of the server.
	ServerProcess(const std::vector<std::string> &args, const std::vector<std::string> &env = {},
		      unsigned file_limit = 0);

	// Waits until the "listening" line appears; returns its port, or 0 when the process ended first.
	std::uint16_t wait_listening(std::chrono::milliseconds wait = std::chrono::milliseconds(10000));
	int terminate() { return child_->terminate(); }
	void send_signal(int signal) { child_->send_signal(signal); }
	int wait_exit(std::chrono::milliseconds wait = std::chrono::milliseconds(10000))
	{
		return child_->wait_exit(wait);
	}
	std::string log() const;

private:
	TempDir dir_;
	std::unique_ptr<ChildProcess> child_;
};

} // namespace duetcast::testing
