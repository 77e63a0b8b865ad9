/*
 * Splits a WebSocket URL with plain string searches into what a client needs for resolving, TLS
 * and the handshake. Parse() goes from scheme through authority and port to target, and a rejected
 * part ends in invalid(), which throws.
 */
#include "websocket/websocketurl.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace rtc::impl {

namespace {
string lower(string text)
{
	// Taking unsigned char matters: std::tolower is undefined for negative values other than EOF.
	std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
	return text;
}

[[noreturn]] void invalid(const string &url, const string &why)
{
	throw std::invalid_argument("Invalid WebSocket URL \"" + url + "\": " + why);
}
} // namespace

WebSocketUrl WebSocketUrl::Parse(const string &url)
{
	WebSocketUrl result;
	const size_t schemeEnd = url.find("://");
	if (schemeEnd == string::npos)
		invalid(url, "no scheme");
	const string scheme = lower(url.substr(0, schemeEnd));
	if (scheme == "wss")
		result.secure = true;
	else if (scheme != "ws")
		invalid(url, "scheme must be ws or wss");

	const size_t authorityStart = schemeEnd + 3;
	const size_t authorityEnd = url.find_first_of("/?#", authorityStart);
	string authority = url.substr(authorityStart, authorityEnd - authorityStart);
	// The last '@' counts, so "u:p@x@host" leaves "host".
	if (const size_t at = authority.rfind('@'); at != string::npos)
		authority.erase(0, at + 1); // credentials are not sent in the handshake

	string port;
	if (!authority.empty() && authority.front() == '[') {
		const size_t close = authority.find(']');
		if (close == string::npos)
			invalid(url, "unterminated IPv6 address");
		result.host = authority.substr(1, close - 1);
		if (close + 1 < authority.size()) {
			if (authority[close + 1] != ':')
				invalid(url, "garbage after IPv6 address");
			port = authority.substr(close + 2);
		}
	} else {
		// An IPv6 address without brackets is cut at its first colon: "fe80::1" gives port ":1"
		// and is rejected below.
		const size_t colon = authority.find(':');
		result.host = authority.substr(0, colon);
		if (colon != string::npos)
			port = authority.substr(colon + 1);
	}
	if (result.host.empty())
		invalid(url, "no host");
	if (!port.empty()) {
		// The length and digit checks come first, so std::stoi can neither throw nor overflow.
		if (port.size() > 5 ||
		    !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }) ||
		    std::stoi(port) == 0 || std::stoi(port) > 65535)
			invalid(url, "bad port");
	}
	result.service = port.empty() ? (result.secure ? "443" : "80") : port;

	// Keeps the brackets: "[::1]:8080" is 10 characters, less 5 for ":8080", which leaves "[::1]".
	const string hostPart = authority.substr(0, authority.size() - (port.empty() ? 0 : port.size() + 1));
	result.hostHeader = port.empty() ? hostPart : hostPart + ":" + port;

	if (authorityEnd != string::npos) {
		result.target = url.substr(authorityEnd);
		// Without a fragment find() returns npos, and std::min turns that into an erase of
		// nothing.
		result.target.erase(std::min(result.target.find('#'), result.target.size()));
	}
	if (result.target.empty() || result.target.front() != '/')
		result.target.insert(0, "/");
	return result;
}

} // namespace rtc::impl
