#pragma once

#include <cstdint>
#include <string>

namespace duetcast {

// coturn's TURN REST credentials (use-auth-secret): the relay recomputes the HMAC from its
// static-auth-secret and refuses the name once the expiry time has passed.
struct TurnCredential {
	std::string username;   // "<unix expiry>:<user id>"
	std::string credential; // base64(HMAC-SHA1(secret, username))
};

class TurnCredentials {
public:
	TurnCredentials(std::string secret, std::int64_t ttl_seconds);

	TurnCredential issue(const std::string &user_id, std::int64_t now) const;
	static std::string sign(const std::string &secret, const std::string &username);

private:
	std::string secret_;
	std::int64_t ttl_;
};

} // namespace duetcast
