// The parts of a ws:// or wss:// URL (RFC 6455 3) a client needs to connect.
#pragma once

#include "rtc/common.hpp"

namespace rtc::impl {

struct WebSocketUrl {
	bool secure = false;
	string host;    // without IPv6 brackets
	string service; // port number
	string target;  // path and query, at least "/"
	string hostHeader;

	// Throws std::invalid_argument when `url` is not a WebSocket URL.
	static WebSocketUrl Parse(const string &url);
};

} // namespace rtc::impl
