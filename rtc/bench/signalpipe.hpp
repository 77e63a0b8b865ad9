// Signalling between the benchmark's two processes over a socket pair: each message is one kind
// byte, a 4-byte length and the payload. A thread of its own hands received messages on.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace bench {

class SignalPipe {
public:
	using Handler = std::function<void(char kind, std::string payload)>;

	explicit SignalPipe(int fd); // takes the descriptor over
	~SignalPipe();
	SignalPipe(const SignalPipe &) = delete;
	SignalPipe &operator=(const SignalPipe &) = delete;

	void start(Handler handler);
	void send(char kind, const std::string &payload);

private:
	void readLoop(Handler handler);

	const int mFd;
	std::mutex mWriteMutex;
	std::thread mReader;
};

} // namespace bench
