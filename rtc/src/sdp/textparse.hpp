// Small strict helpers for reading SDP and candidate text: every failure is a
// std::invalid_argument naming what could not be read.
#pragma once

#include <cctype>
#include <charconv>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace rtc::impl {

inline std::string_view trim(std::string_view s)
{
	while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
		s.remove_prefix(1);
	while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
		s.remove_suffix(1);
	return s;
}

inline std::string lower(std::string_view s)
{
	std::string out(s);
	for (auto &c : out)
		c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
	return out;
}

// Splits on runs of `sep`, dropping empty parts.
inline std::vector<std::string_view> split(std::string_view s, char sep)
{
	std::vector<std::string_view> parts;
	size_t pos = 0;
	while (pos <= s.size()) {
		size_t end = s.find(sep, pos);
		if (end == std::string_view::npos)
			end = s.size();
		if (end > pos)
			parts.push_back(s.substr(pos, end - pos));
		pos = end + 1;
	}
	return parts;
}

template <typename T> T parseNumber(std::string_view text, std::string_view what)
{
	T value{};
	auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
	if (text.empty() || ec != std::errc() || ptr != text.data() + text.size())
		throw std::invalid_argument("Invalid " + std::string(what) + ": \"" + std::string(text) + "\"");
	return value;
}

inline bool startsWith(std::string_view s, std::string_view prefix)
{
	return s.substr(0, prefix.size()) == prefix;
}

// Splits "key:value" at the first colon; value is empty when there is none.
inline std::pair<std::string_view, std::string_view> splitAttribute(std::string_view attr)
{
	size_t colon = attr.find(':');
	if (colon == std::string_view::npos)
		return {attr, {}};
	return {attr.substr(0, colon), attr.substr(colon + 1)};
}

} // namespace rtc::impl
