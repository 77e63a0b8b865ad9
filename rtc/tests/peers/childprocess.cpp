/*
 * Runs a program in its own process group with pipes on its stdin and stdout, and trades text with
 * it by line under deadlines. Bytes read collect in a buffer from which readLine cuts whole lines,
 * and waitFor repeats readLine until a prefix matches. wait reaps the process and notes that,
 * which the destructor checks before it signals the group.
 */
#include "childprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>

extern char **environ;

namespace peertest {

ChildProcess::ChildProcess(const std::vector<std::string> &argv, const std::vector<std::string> &extraEnv)
{
	int in[2], out[2];
	if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
		throw std::runtime_error("pipe failed");
	std::vector<char *> args;
	for (const auto &a : argv)
		args.push_back(const_cast<char *>(a.c_str()));
	args.push_back(nullptr);
	std::vector<std::string> envStrings;
	for (char **e = environ; *e; ++e)
		envStrings.emplace_back(*e);
	envStrings.insert(envStrings.end(), extraEnv.begin(), extraEnv.end());
	std::vector<char *> env;
	// Pointers are taken once envStrings is complete, as growing it could move the strings.
	for (auto &e : envStrings)
		env.push_back(e.data());
	env.push_back(nullptr);

	// Both arrays exist before the fork, because the child of a threaded process should not
	// allocate before it execs.
	mPid = fork();
	if (mPid < 0)
		throw std::runtime_error("fork failed");
	if (mPid == 0) {
		// The copies made by dup2 lack the close-on-exec flag, so they survive execve.
		dup2(in[0], 0);
		dup2(out[1], 1);
		setpgid(0, 0); // its own group, so that its children go with it
		// Nothing of the parent's beyond the three standard streams: a listening socket that a
		// child held would keep its port taken after the parent closed it.
		for (int fd = 3; fd < 1024; fd++)
			close(fd);
		execve(args[0], args.data(), env.data());
		// A failed exec appears as exit status 127 from wait; _exit skips the parent's exit
		// handlers.
		_exit(127);
	}
	close(in[0]);
	// If the parent kept this write end, readLine would not see the end of the output.
	close(out[1]);
	mIn = in[1];
	mOut = out[0];
}

ChildProcess::~ChildProcess()
{
	close(mIn);
	close(mOut);
	if (!mExited && mPid > 0) {
		kill(-mPid, SIGTERM);
		if (!wait(std::chrono::seconds(3))) {
			kill(-mPid, SIGKILL);
			waitpid(mPid, nullptr, 0);
		}
	}
}

void ChildProcess::writeLine(const std::string &line)
{
	std::string data = line + "\n";
	size_t done = 0;
	while (done < data.size()) {
		ssize_t n = ::write(mIn, data.data() + done, data.size() - done);
		if (n <= 0)
			return;
		done += size_t(n);
	}
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout)
{
	auto deadline = std::chrono::steady_clock::now() + timeout;
	while (true) {
		// Buffered lines come first, so one already read is returned even when no time is left.
		auto nl = mBuffer.find('\n');
		if (nl != std::string::npos) {
			std::string line = mBuffer.substr(0, nl);
			mBuffer.erase(0, nl + 1);
			mTranscript += line + "\n";
			return line;
		}
		auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
										  std::chrono::steady_clock::now());
		if (left.count() <= 0)
			return std::nullopt;
		pollfd pfd{mOut, POLLIN, 0};
		if (poll(&pfd, 1, int(left.count())) <= 0)
			continue;
		char buf[65536];
		ssize_t n = ::read(mOut, buf, sizeof(buf));
		if (n <= 0)
			return std::nullopt;
		mBuffer.append(buf, size_t(n));
	}
}

std::optional<std::string> ChildProcess::waitFor(const std::string &prefix, std::chrono::milliseconds timeout)
{
	auto deadline = std::chrono::steady_clock::now() + timeout;
	while (true) {
		auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
										  std::chrono::steady_clock::now());
		if (left.count() <= 0)
			return std::nullopt;
		// Lines that do not match are consumed, though they stay in the transcript.
		auto line = readLine(left);
		if (!line)
			return std::nullopt;
		if (line->rfind(prefix, 0) == 0)
			return line->substr(prefix.size());
	}
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout)
{
	auto deadline = std::chrono::steady_clock::now() + timeout;
	while (std::chrono::steady_clock::now() < deadline) {
		int status = 0;
		if (waitpid(mPid, &status, WNOHANG) == mPid) {
			mExited = true;
			// A signal is reported as the shell does it: SIGTERM, 15, gives 143.
			return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	return std::nullopt;
}

std::string escapeLines(const std::string &text)
{
	std::string out;
	for (char c : text) {
		// Doubling the backslash keeps a literal backslash followed by n distinct from an escaped
		// line end.
		if (c == '\\')
			out += "\\\\";
		else if (c == '\r')
			out += "\\r";
		else if (c == '\n')
			out += "\\n";
		else
			out += c;
	}
	return out;
}

std::string unescapeLines(const std::string &text)
{
	std::string out;
	for (size_t i = 0; i < text.size(); ++i) {
		// A lone backslash at the very end is kept as it is.
		if (text[i] == '\\' && i + 1 < text.size()) {
			char c = text[++i];
			out += c == 'r' ? '\r' : c == 'n' ? '\n' : c;
		} else {
			out += text[i];
		}
	}
	return out;
}

} // namespace peertest
