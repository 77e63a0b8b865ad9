/*
 * Makes random invite codes and checks typed ones against the same length and alphabet, so a
 * generated code passes normalise() unchanged.
 */
#include "invite_code.hpp"

#include "secrets.hpp"

#include <cctype>
#include <cstring>

namespace duetcast {

std::string InviteCode::generate()
{
	const auto size = static_cast<unsigned>(std::strlen(alphabet));
	std::string code;
	for (std::size_t i = 0; i < length; ++i)
		code += alphabet[Secrets::random_below(size)];
	return code;
}

std::optional<std::string> InviteCode::normalise(const std::string &typed)
{
	const auto begin = typed.find_first_not_of(" \t\r\n");
	if (begin == std::string::npos)
		return std::nullopt;
	const auto end = typed.find_last_not_of(" \t\r\n");
	std::string code = typed.substr(begin, end - begin + 1);
	if (code.size() != length)
		return std::nullopt;
	for (char &c : code) {
		c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
		// strchr() also matches the terminating zero of the alphabet, so a zero byte in the input
		// needs its own test.
		if (!std::strchr(alphabet, c) || c == '\0')
			return std::nullopt;
	}
	return code;
}

} // namespace duetcast
