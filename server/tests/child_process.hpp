#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>
#include <sys/types.h>

namespace duetcast::testing {

// A program run as a child with stdout and stderr going to a log file; SIGTERM (then SIGKILL)
// when the object goes away.
class ChildProcess {
public:
	// `env` replaces the environment when given ("NAME=value" entries); otherwise it is inherited.
	// `file_limit`, when not 0, caps the child's open descriptors (soft and hard).
	ChildProcess(const std::string &program, const std::vector<std::string> &args, const std::string &log_path,
		     const std::optional<std::vector<std::string>> &env = std::nullopt, unsigned file_limit = 0);
	~ChildProcess();
	ChildProcess(const ChildProcess &) = delete;
	ChildProcess &operator=(const ChildProcess &) = delete;

	bool running();
	pid_t pid() const { return pid_; }
	void send_signal(int signal);
	// The exit status once the child ends by itself, -1 on time-out or a signal.
	int wait_exit(std::chrono::milliseconds wait = std::chrono::milliseconds(10000));
	// SIGTERM, then SIGKILL after a grace period; the exit status, or -1 when it had to be killed.
	int terminate();

private:
	pid_t pid_ = -1;
};

} // namespace duetcast::testing
