/*
 * Makes relay logins that need no stored state: issue() writes the expiry into the name, and
 * sign() derives the password from that name and the shared secret.
 */
#include "turn_credentials.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>

namespace duetcast {

TurnCredentials::TurnCredentials(std::string secret, std::int64_t ttl_seconds)
    : secret_(std::move(secret)), ttl_(ttl_seconds)
{
}

TurnCredential TurnCredentials::issue(const std::string &user_id, std::int64_t now) const
{
	TurnCredential c;
	// At now 1000 with a ttl of 600, user u1 gets "1600:u1".
	c.username = std::to_string(now + ttl_) + ":" + user_id;
	c.credential = sign(secret_, c.username);
	return c;
}

std::string TurnCredentials::sign(const std::string &secret, const std::string &username)
{
	unsigned char mac[EVP_MAX_MD_SIZE];
	unsigned int mac_len = 0;
	if (!HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
		  reinterpret_cast<const unsigned char *>(username.data()), username.size(), mac, &mac_len))
		throw std::runtime_error("HMAC-SHA1 failed");
	// SHA-1 gives 20 bytes: 4 * (22 / 3) + 1 = 29, for 28 characters and the NUL that
	// EVP_EncodeBlock appends.
	std::string out(4 * ((mac_len + 2) / 3) + 1, '\0');
	const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), mac, static_cast<int>(mac_len));
	out.resize(static_cast<std::size_t>(n));
	return out;
}

} // namespace duetcast
