// The fields of an SDP "m=" line (RFC 8866 5.14): read by the session parser to tell media from
// data sections, and by each section for its own type, port and formats.
#pragma once

#include "sdp/textparse.hpp"

namespace rtc::impl {

struct MLine {
	std::string type;
	uint16_t port;
	std::string proto;
	std::vector<std::string> formats;
};

inline MLine parseMLine(std::string_view mline)
{
	auto tokens = split(trim(mline), ' ');
	if (tokens.size() < 3)
		throw std::invalid_argument("Invalid media line: \"" + std::string(mline) + "\"");
	MLine m;
	m.type = std::string(tokens[0]);
	std::string_view port = tokens[1];
	port = port.substr(0, port.find('/'));
	m.port = parseNumber<uint16_t>(port, "media port");
	m.proto = std::string(tokens[2]);
	for (size_t i = 3; i < tokens.size(); ++i)
		m.formats.emplace_back(tokens[i]);
	return m;
}

} // namespace rtc::impl
