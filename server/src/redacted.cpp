#include "redacted.hpp"

#include <regex>

namespace duetcast {
namespace {

// scheme://user:password@host -> scheme://user:***@host. A password may hold any of '@', '/',
// '?' and '#' unencoded, so the user info runs to the last '@' of the address: should a query
// hold an '@' too, more is hidden than needed, never less.
std::string without_user_password(const std::string &address)
{
	static const std::regex scheme(R"(^[A-Za-z][A-Za-z0-9+.-]*://)");
	std::smatch match;
	if (!std::regex_search(address, match, scheme))
		return address;
	const std::size_t start = static_cast<std::size_t>(match.length(0));
	const std::size_t at = address.rfind('@');
	if (at == std::string::npos || at < start)
		return address;
	const std::size_t colon = address.find(':', start);
	if (colon == std::string::npos || colon > at)
		return address;
	return address.substr(0, colon + 1) + "***" + address.substr(at);
}

} // namespace

std::string redacted(const std::string &address)
{
	// password=value in a query string or a key=value list, the value quoted or not.
	static const std::regex parameter(R"((\bpassword\s*=\s*)('(?:[^'\\]|\\.)*'?|[^\s&]*))", std::regex::icase);
	return std::regex_replace(without_user_password(address), parameter, "$1***");
}

} // namespace duetcast
