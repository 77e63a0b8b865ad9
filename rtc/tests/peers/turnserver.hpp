// A coturn server on 127.0.0.1 for one test, with TURN REST credentials (use-auth-secret).
#pragma once

#include "childprocess.hpp"

#include <memory>
#include <string>
#include <utility>

namespace peertest {

class TurnServer {
public:
	// Starts coturn on a free port and waits until it listens; throws when it does not.
	TurnServer();
	~TurnServer();

	uint16_t port() const { return mPort; }
	// username "<expiry>:<user>" and password base64(HMAC-SHA1(secret, username)); a negative
	// lifetime gives credentials that have already expired.
	std::pair<std::string, std::string> credentials(const std::string &user, long lifetimeSeconds = 3600) const;

private:
	std::string mDir;
	uint16_t mPort = 0;
	std::unique_ptr<ChildProcess> mProcess;
};

} // namespace peertest
