// A helper program (a Python peer, a browser driver, a TURN server) run for one test: its
// stdin and stdout are pipes carrying one message per line. The destructor kills it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace peertest {

class ChildProcess {
public:
	// Throws std::runtime_error when the program cannot be started.
	ChildProcess(const std::vector<std::string> &argv, const std::vector<std::string> &extraEnv = {});
	~ChildProcess();

	ChildProcess(const ChildProcess &) = delete;
	ChildProcess &operator=(const ChildProcess &) = delete;

	void writeLine(const std::string &line);
	// The next line of output, or nothing when `timeout` passes or the program ended.
	std::optional<std::string> readLine(std::chrono::milliseconds timeout);
	// Reads lines until one starts with `prefix`; returns the rest of it.
	std::optional<std::string> waitFor(const std::string &prefix, std::chrono::milliseconds timeout);
	// Everything read so far, for failure messages.
	const std::string &transcript() const { return mTranscript; }
	// Waits for the program to exit; its exit status or nothing on timeout.
	std::optional<int> wait(std::chrono::milliseconds timeout);

private:
	int mPid = -1;
	int mIn = -1, mOut = -1;
	std::string mBuffer;
	std::string mTranscript;
	bool mExited = false;
};

// Lines carry descriptions with their line ends escaped.
std::string escapeLines(const std::string &text);
std::string unescapeLines(const std::string &text);

} // namespace peertest
