/*
 * Starts a program with fork and exec, signals it and collects its exit. A positive pid_ means a
 * child not yet reaped; the methods that reap it set pid_ to -1, so no later signal can hit an
 * unrelated process that was given the same number.
 */
#include "child_process.hpp"

#include <csignal>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace duetcast::testing {

ChildProcess::ChildProcess(const std::string &program, const std::vector<std::string> &args,
			   const std::string &log_path, const std::optional<std::vector<std::string>> &env,
			   unsigned file_limit)
{
	// Both arrays are built before the fork, because allocating in the child of a threaded process
	// can deadlock. They borrow the caller's strings.
	std::vector<char *> argv{const_cast<char *>(program.c_str())};
	for (const auto &a : args)
		argv.push_back(const_cast<char *>(a.c_str()));
	argv.push_back(nullptr);
	std::vector<char *> envp;
	if (env)
		for (const auto &e : *env)
			envp.push_back(const_cast<char *>(e.c_str()));
	envp.push_back(nullptr);

	pid_ = fork();
	if (pid_ == 0) {
		const int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		dup2(fd, 1);
		dup2(fd, 2);
		if (file_limit) {
			const rlimit limit{file_limit, file_limit};
			setrlimit(RLIMIT_NOFILE, &limit);
		}
		if (env)
			execve(program.c_str(), argv.data(), envp.data());
		else
			execvp(program.c_str(), argv.data());
		// Reached only when exec failed; _exit skips the exit handlers copied from the parent.
		_exit(127);
	}
}

void ChildProcess::send_signal(int signal)
{
	if (pid_ > 0)
		kill(pid_, signal);
}

ChildProcess::~ChildProcess()
{
	terminate();
}

bool ChildProcess::running()
{
	int status = 0;
	// This reaps the child and discards its status, so a later wait_exit() returns -1.
	if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_)
		pid_ = -1;
	return pid_ > 0;
}

int ChildProcess::wait_exit(std::chrono::milliseconds wait)
{
	const auto deadline = std::chrono::steady_clock::now() + wait;
	int status = 0;
	while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
		if (waitpid(pid_, &status, WNOHANG) == pid_) {
			pid_ = -1;
			return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	return -1;
}

int ChildProcess::terminate()
{
	if (pid_ <= 0)
		return -1;
	kill(pid_, SIGTERM);
	const int status = wait_exit(std::chrono::milliseconds(5000));
	if (pid_ > 0) {
		kill(pid_, SIGKILL);
		waitpid(pid_, nullptr, 0);
		pid_ = -1;
	}
	return status;
}

} // namespace duetcast::testing
