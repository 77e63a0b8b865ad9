#pragma once

#include <string>

namespace duetcast {

// Random values and one-way digests; everything goes through libsodium.
class Secrets {
public:
	// 256 random bits, URL-safe base64 without padding: access, signalling and room tokens.
	static std::string random_token();
	// Random bytes as lower-case hex: user and room ids.
	static std::string random_hex(std::size_t bytes);
	// Uniform in [0, upper).
	static unsigned random_below(unsigned upper);
	// What the store keeps instead of a token: SHA-256, hex.
	static std::string token_digest(const std::string &token);
	// Compares in time independent of where the texts differ.
	static bool equal(const std::string &a, const std::string &b);
};

} // namespace duetcast
