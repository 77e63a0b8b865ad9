#include "signalpipe.hpp"

#include <sys/socket.h>
#include <unistd.h>

namespace bench {

namespace {
bool readAll(int fd, void *data, size_t size)
{
	auto *p = static_cast<char *>(data);
	while (size > 0) {
		const ssize_t n = ::read(fd, p, size);
		if (n <= 0)
			return false;
		p += n;
		size -= size_t(n);
	}
	return true;
}

void writeAll(int fd, const void *data, size_t size)
{
	const auto *p = static_cast<const char *>(data);
	while (size > 0) {
		const ssize_t n = ::write(fd, p, size);
		if (n <= 0)
			return;
		p += n;
		size -= size_t(n);
	}
}
} // namespace

SignalPipe::SignalPipe(int fd) : mFd(fd) {}

SignalPipe::~SignalPipe()
{
	::shutdown(mFd, SHUT_RDWR); // wakes the reader
	if (mReader.joinable())
		mReader.join();
	::close(mFd);
}

void SignalPipe::start(Handler handler)
{
	mReader = std::thread([this, handler = std::move(handler)] { readLoop(handler); });
}

void SignalPipe::send(char kind, const std::string &payload)
{
	const uint32_t size = uint32_t(payload.size());
	std::lock_guard<std::mutex> lock(mWriteMutex);
	writeAll(mFd, &kind, 1);
	writeAll(mFd, &size, sizeof(size));
	writeAll(mFd, payload.data(), payload.size());
}

void SignalPipe::readLoop(Handler handler)
{
	while (true) {
		char kind;
		uint32_t size;
		if (!readAll(mFd, &kind, 1) || !readAll(mFd, &size, sizeof(size)))
			return;
		std::string payload(size, '\0');
		if (!readAll(mFd, payload.data(), size))
			return;
		handler(kind, std::move(payload));
	}
}

} // namespace bench
