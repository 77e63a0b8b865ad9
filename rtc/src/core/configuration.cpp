/*
 * Turns ICE server URLs of the form scheme:[//][user:password@]host[:port][?transport=...] into
 * the fields of an IceServer, and builds one from separate parts as well. The URL constructor
 * shrinks a single view step by step: scheme, query, credentials, then host and port. The scheme
 * sets default type, relay and port, which the later steps may override. Malformed input ends in
 * std::invalid_argument.
 */
#include "rtc/configuration.hpp"

#include "sdp/textparse.hpp"

#include <stdexcept>

namespace rtc {

namespace {

// A percent sign that two hex digits do not follow is kept as it stands: "a%40b" gives "a@b",
// while "50%" stays "50%".
string percentDecode(string_view text)
{
	string out;
	for (size_t i = 0; i < text.size(); ++i) {
		unsigned value = 0;
		if (text[i] == '%' && i + 2 < text.size() &&
		    std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16).ptr == text.data() + i + 3) {
			out += static_cast<char>(value);
			i += 2;
		} else {
			out += text[i];
		}
	}
	return out;
}

uint16_t parsePort(string_view text)
{
	return impl::parseNumber<uint16_t>(text, "ICE server port");
}

} // namespace

IceServer::IceServer(const string &url)
{
	// Always throws, so the code behind each check may rely on the checked condition, for instance
	// that a position is not npos.
	auto fail = [&url](const string &why) {
		throw std::invalid_argument("Invalid ICE server URL \"" + url + "\": " + why);
	};

	string_view rest(url);
	auto colon = rest.find(':');
	if (colon == string_view::npos)
		fail("no scheme");
	string_view scheme = rest.substr(0, colon);
	rest.remove_prefix(colon + 1);
	if (impl::startsWith(rest, "//"))
		rest.remove_prefix(2);

	if (scheme == "stun" || scheme == "stuns") {
		type = Type::Stun;
		relayType = RelayType::TurnUdp;
		port = scheme == "stun" ? 3478 : 5349;
	} else if (scheme == "turn") {
		type = Type::Turn;
		relayType = RelayType::TurnUdp;
		port = 3478;
	} else if (scheme == "turns") {
		type = Type::Turn;
		relayType = RelayType::TurnTls;
		port = 5349;
	} else {
		fail("unknown scheme \"" + string(scheme) + "\"");
	}

	// The query goes before the credentials are looked at, so a question mark inside a password
	// has to be written as %3F.
	auto query = rest.find('?');
	if (query != string_view::npos) {
		string_view params = rest.substr(query + 1);
		rest = rest.substr(0, query);
		for (auto param : impl::split(params, '&')) {
			if (param == "transport=udp") {
				if (relayType == RelayType::TurnTls)
					fail("turns over UDP is not supported");
			} else if (param == "transport=tcp") {
				// A turns URL keeps TurnTls here, since TLS already runs over TCP.
				if (relayType != RelayType::TurnTls)
					relayType = RelayType::TurnTcp;
			} else {
				fail("unknown parameter \"" + string(param) + "\"");
			}
		}
	}

	// Splitting at the last @ and then at the first colon lets a password hold both:
	// "u:p:1@x@host" gives user "u", password "p:1@x" and host "host". Decoding follows the split,
	// so an escaped %3A in the user name is not taken for the separator.
	auto at = rest.rfind('@');
	if (at != string_view::npos) {
		string_view credentials = rest.substr(0, at);
		rest.remove_prefix(at + 1);
		auto sep = credentials.find(':');
		if (sep == string_view::npos)
			fail("credentials need user:password");
		username = percentDecode(credentials.substr(0, sep));
		password = percentDecode(credentials.substr(sep + 1));
	}

	// Brackets keep the colons of an IPv6 address apart from the port: "[::1]:3479" gives host
	// "::1" and port 3479.
	if (!rest.empty() && rest.front() == '[') {
		auto close = rest.find(']');
		if (close == string_view::npos)
			fail("unterminated IPv6 address");
		hostname = string(rest.substr(1, close - 1));
		rest.remove_prefix(close + 1);
		if (!rest.empty()) {
			if (rest.front() != ':')
				fail("garbage after address");
			port = parsePort(rest.substr(1));
		}
	} else {
		auto portSep = rest.rfind(':');
		if (portSep != string_view::npos) {
			port = parsePort(rest.substr(portSep + 1));
			rest = rest.substr(0, portSep);
		}
		hostname = string(rest);
	}
	if (hostname.empty())
		fail("no host");
	if (hostname.find_first_of(" /@:") != string::npos && hostname.find(':') == string::npos)
		fail("invalid host");
	if (port == 0)
		fail("port 0");
}

IceServer::IceServer(string hostname, uint16_t port)
    : hostname(std::move(hostname)), port(port), type(Type::Stun), relayType(RelayType::TurnUdp)
{
}

IceServer::IceServer(string hostname, string service) : IceServer(std::move(hostname), parsePort(service)) {}

IceServer::IceServer(string hostname, uint16_t port, string username, string password, RelayType relayType)
    : hostname(std::move(hostname)), port(port), type(Type::Turn), username(std::move(username)),
      password(std::move(password)), relayType(relayType)
{
}

IceServer::IceServer(string hostname, string service, string username, string password, RelayType relayType)
    : IceServer(std::move(hostname), parsePort(service), std::move(username), std::move(password), relayType)
{
}

} // namespace rtc
