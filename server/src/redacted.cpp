#include "redacted.hpp"

#include <regex>

namespace duetcast {

std::string redacted(const std::string &address)
{
	// scheme://user:password@host -> scheme://user:***@host (the last '@' of the authority,
	// since an unencoded '@' may sit in the password).
	static const std::regex user_info(R"(^([A-Za-z][A-Za-z0-9+.-]*://[^:/?#@]*):[^/?#]*@)");
	// password=value in a query string or a key=value list, the value quoted or not.
	static const std::regex parameter(R"((\bpassword\s*=\s*)('(?:[^'\\]|\\.)*'?|[^\s&]*))", std::regex::icase);
	std::string out = std::regex_replace(address, user_info, "$1:***@");
	return std::regex_replace(out, parameter, "$1***");
}

} // namespace duetcast
