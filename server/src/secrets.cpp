/*
 * Produces random text and numbers, digests and comparisons through libsodium, each public
 * function first making sure the library is initialised, so callers need no set-up step.
 */
#include "secrets.hpp"

#include <sodium.h>

#include <stdexcept>
#include <vector>

namespace duetcast {
namespace {

struct SodiumInit {
	SodiumInit()
	{
		if (sodium_init() < 0)
			throw std::runtime_error("libsodium failed to initialise");
	}
};

void ensure_sodium()
{
	// Built once even when threads race here; if the constructor throws, the next call tries
	// again.
	static SodiumInit init;
}

} // namespace

std::string Secrets::random_token()
{
	ensure_sodium();
	unsigned char bytes[32];
	randombytes_buf(bytes, sizeof bytes);
	// The length includes the terminating NUL: 32 bytes give 43 characters, so 44 places.
	char text[sodium_base64_ENCODED_LEN(sizeof bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
	sodium_bin2base64(text, sizeof text, bytes, sizeof bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
	sodium_memzero(bytes, sizeof bytes);
	return text;
}

std::string Secrets::random_hex(std::size_t count)
{
	ensure_sodium();
	std::vector<unsigned char> bytes(count);
	randombytes_buf(bytes.data(), bytes.size());
	// sodium_bin2hex also writes a NUL: 2 bytes need 5 places, and pop_back() leaves the 4 digits.
	std::string text(count * 2 + 1, '\0');
	sodium_bin2hex(text.data(), text.size(), bytes.data(), bytes.size());
	text.pop_back();
	return text;
}

unsigned Secrets::random_below(unsigned upper)
{
	ensure_sodium();
	return randombytes_uniform(upper);
}

std::string Secrets::token_digest(const std::string &token)
{
	ensure_sodium();
	unsigned char digest[crypto_hash_sha256_BYTES];
	crypto_hash_sha256(digest, reinterpret_cast<const unsigned char *>(token.data()), token.size());
	char text[crypto_hash_sha256_BYTES * 2 + 1];
	sodium_bin2hex(text, sizeof text, digest, sizeof digest);
	return text;
}

bool Secrets::equal(const std::string &a, const std::string &b)
{
	ensure_sodium();
	// Sizes are compared first because sodium_memcmp reads a.size() bytes from both texts.
	return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace duetcast
