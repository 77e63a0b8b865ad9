#pragma once

#include <optional>
#include <string>

namespace duetcast {

// Six characters read aloud or typed from a screen: no 0/O and no 1/I/L to confuse.
class InviteCode {
public:
	static constexpr std::size_t length = 6;
	static constexpr const char *alphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";

	static std::string generate();
	// Trims and upper-cases; nullopt when the result is not a possible code.
	static std::optional<std::string> normalise(const std::string &typed);
};

} // namespace duetcast
