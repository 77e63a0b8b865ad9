/*
 * Sits between clients and the service on loopback, recording the text frames clients send and, if
 * asked, removing ICE candidates that are not relay ones. Each client gets a thread for the way to
 * the service and a second one that copies the service's answers back unchanged. Plain HTTP is
 * copied raw both ways, while a WebSocket handshake switches the client's direction to
 * frame-by-frame parsing. The mutex guards the recordings, the descriptor list and the stopping
 * flag, which together let the destructor wake blocked threads.
 */
#include "signaling-proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <regex>
#include <string>
#include <vector>

namespace korvan::test {
namespace {

// Repeats because TCP may deliver fewer bytes than asked. False on an error or when the peer has
// closed; a size of 0 succeeds without reading, which suits frames with no extended length or
// payload.
bool read_exactly(int fd, unsigned char *out, size_t size)
{
	while (size > 0) {
		const ssize_t n = ::recv(fd, out, size, 0);
		if (n <= 0)
			return false;
		out += n;
		size -= size_t(n);
	}
	return true;
}

bool write_all(int fd, const unsigned char *data, size_t size)
{
	while (size > 0) {
		// MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE
		// that would end the test process.
		const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
		if (n <= 0)
			return false;
		data += n;
		size -= size_t(n);
	}
	return true;
}

// Copies until either end fails, then shuts down just the sending half of the target, so that data
// still coming the other way can finish.
void copy_raw(int from, int to)
{
	unsigned char buffer[16384];
	for (;;) {
		const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
		if (n <= 0 || !write_all(to, buffer, size_t(n)))
			break;
	}
	::shutdown(to, SHUT_WR);
}

// One masked text frame, as a client sends it.
std::vector<unsigned char> client_frame(const std::string &text, const unsigned char *mask)
{
	// 0x81 marks a final frame with the text opcode.
	std::vector<unsigned char> frame{0x81};
	const uint64_t size = text.size();
	// Sizes below 126 fit in the second byte; larger ones follow it in 2 or 8 bytes, high byte
	// first. A text of 300 bytes gives 126, 0x01, 0x2C. The 0x80 bit says a mask follows.
	if (size < 126) {
		frame.push_back(static_cast<unsigned char>(0x80 | size));
	} else if (size < 65536) {
		frame.insert(frame.end(),
			     {0x80 | 126, static_cast<unsigned char>(size >> 8), static_cast<unsigned char>(size)});
	} else {
		frame.push_back(0x80 | 127);
		for (int shift = 56; shift >= 0; shift -= 8)
			frame.push_back(static_cast<unsigned char>(size >> shift));
	}
	frame.insert(frame.end(), mask, mask + 4);
	for (size_t i = 0; i < text.size(); i++)
		frame.push_back(static_cast<unsigned char>(text[i] ^ mask[i % 4]));
	return frame;
}

int connect_loopback(std::uint16_t port)
{
	const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in address{};
	address.sin_family = AF_INET;
	address.sin_port = htons(port);
	address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
		::close(fd);
		return -1;
	}
	return fd;
}

} // namespace

SignalingProxy::SignalingProxy(std::uint16_t service_port, bool relay_candidates_only)
    : service_port(service_port), relay_only(relay_candidates_only)
{
	listener = ::socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in address{};
	address.sin_family = AF_INET;
	address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	// The port is left at 0 for the system to choose, and getsockname() then fills in the real
	// one.
	socklen_t length = sizeof address;
	::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address);
	::listen(listener, 16);
	::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
	listen_port = ntohs(address.sin_port);
	accept_thread = std::thread([this] { accept_loop(); });
}

SignalingProxy::~SignalingProxy()
{
	{
		// The flag and the shutdowns share one lock: a descriptor is either in the list by now, or
		// whoever adds it later sees the flag.
		std::lock_guard<std::mutex> lock(mutex);
		stopping = true;
		for (int fd : fds)
			::shutdown(fd, SHUT_RDWR);
	}
	::shutdown(listener, SHUT_RDWR);
	accept_thread.join();
	for (auto &thread : threads)
		thread.join();
	// Closed after the joins, so that a descriptor number cannot be reused while a thread still
	// works with it.
	for (int fd : fds)
		::close(fd);
	::close(listener);
}

std::vector<std::string> SignalingProxy::frames() const
{
	std::lock_guard<std::mutex> lock(mutex);
	return client_frames;
}

int SignalingProxy::dropped() const
{
	std::lock_guard<std::mutex> lock(mutex);
	return dropped_candidates;
}

// serve() connects without the lock, so the destructor may already have gone through the list.
// Shutting the late descriptor here keeps its threads from blocking the joins.
void SignalingProxy::track(int fd)
{
	std::lock_guard<std::mutex> lock(mutex);
	fds.push_back(fd);
	if (stopping)
		::shutdown(fd, SHUT_RDWR);
}

void SignalingProxy::accept_loop()
{
	for (;;) {
		const int client = ::accept(listener, nullptr, nullptr);
		if (client < 0)
			return;
		std::lock_guard<std::mutex> lock(mutex);
		if (stopping) {
			::close(client);
			return;
		}
		fds.push_back(client);
		threads.emplace_back([this, client] { serve(client); });
	}
}

void SignalingProxy::serve(int client)
{
	const int service = connect_loopback(service_port);
	if (service < 0)
		return;
	track(service);
	std::thread back([client, service] { copy_raw(service, client); });

	// The request head decides: a WebSocket handshake is followed by client frames to inspect.
	std::string head;
	unsigned char byte;
	// Reads byte by byte so that nothing after the blank line is taken; those bytes are the body
	// or the first frame.
	while (head.find("\r\n\r\n") == std::string::npos && read_exactly(client, &byte, 1))
		head.push_back(char(byte));
	write_all(service, reinterpret_cast<const unsigned char *>(head.data()), head.size());
	std::string lower = head;
	std::transform(lower.begin(), lower.end(), lower.begin(),
		       [](unsigned char c) { return char(std::tolower(c)); });

	if (lower.find("upgrade: websocket") == std::string::npos) {
		copy_raw(client, service);
	} else {
		for (;;) {
			// The longest header is 2 bytes, 8 of extended length and 4 of mask.
			unsigned char header[14];
			if (!read_exactly(client, header, 2))
				break;
			size_t at = 2;
			uint64_t length = header[1] & 0x7f;
			const size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
			if (!read_exactly(client, header + at, extra))
				break;
			if (extra)
				length = 0;
			// Builds the length high byte first: 0x01, 0x2C gives 1, then 1 * 256 + 44 = 300.
			for (size_t i = 0; i < extra; i++)
				length = length << 8 | header[at + i];
			at += extra;
			const bool masked = header[1] & 0x80;
			if (masked && !read_exactly(client, header + at, 4))
				break;
			const unsigned char *mask = header + at;
			at += masked ? 4 : 0;
			std::vector<unsigned char> payload(length);
			if (!read_exactly(client, payload.data(), payload.size()))
				break;

			// The unmasked copy is for inspection; the payload stays masked, so an untouched frame
			// goes on byte for byte.
			std::string text(payload.begin(), payload.end());
			if (masked)
				for (size_t i = 0; i < text.size(); i++)
					text[i] = char(text[i] ^ mask[i % 4]);
			if ((header[0] & 0x0f) == 1) {
				std::lock_guard<std::mutex> lock(mutex);
				client_frames.push_back(text);
				if (relay_only && text.find(R"("type":"ice-candidate")") != std::string::npos &&
				    text.find(" typ relay") == std::string::npos) {
					dropped_candidates++;
					continue;
				}
				// Descriptions made after gathering carry the candidates in their SDP too.
				if (relay_only && text.find("a=candidate:") != std::string::npos) {
					// The text is still JSON, where a line end in the SDP is written as backslash
					// r backslash n. Excluding backslashes keeps each match within one candidate
					// line.
					static const std::regex other(
						R"(a=candidate:[^\\]* typ (?:host|srflx|prflx)[^\\]*\\r\\n)");
					const std::string kept = std::regex_replace(text, other, "");
					// Adds one per changed frame, however many candidate lines were removed from
					// it.
					dropped_candidates += int(text.size() != kept.size());
					// The shorter text needs a new length, so the frame is built afresh with the
					// client's own mask.
					const std::vector<unsigned char> frame = client_frame(kept, mask);
					if (!write_all(service, frame.data(), frame.size()))
						break;
					continue;
				}
			}
			if (!write_all(service, header, at) || !write_all(service, payload.data(), payload.size()))
				break;
		}
		::shutdown(service, SHUT_WR);
	}
	// The thread must be joined before serve() returns; it ends once the service closes its side
	// or the destructor shuts the sockets down.
	back.join();
}

} // namespace korvan::test
