// The real duetcast-server as a child process on 127.0.0.1 with a fresh database, optionally with
// a coturn beside it whose relay the service hands out.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace duetcast::testing {
class Coturn;
class ServerProcess;
class TempDir;
} // namespace duetcast::testing

namespace korvan::test {

class LocalService {
public:
	enum class Ice { Stun, Turn };

	// Stun: a STUN URL where nothing answers, so only host candidates work. Turn: a coturn on
	// loopback, handed out with credentials, relaying from 127.0.0.2 so that peers which know
	// only each other's relay candidates cannot reach each other's host ports through it.
	explicit LocalService(Ice ice = Ice::Stun);
	~LocalService();
	LocalService(const LocalService &) = delete;
	LocalService &operator=(const LocalService &) = delete;

	// 0 when the service did not come up; log() tells why.
	std::uint16_t port() const { return listen_port; }
	std::string base_url() const { return "http://127.0.0.1:" + std::to_string(listen_port); }
	std::string log() const;

	// Kills the service at once (SIGKILL): nobody hears a goodbye.
	void kill();
	// Starts it again on the same port with the same database; false when it did not come up.
	bool restart();

private:
	std::unique_ptr<duetcast::testing::TempDir> dir;
	std::unique_ptr<duetcast::testing::Coturn> coturn;
	std::unique_ptr<duetcast::testing::ServerProcess> server;
	std::vector<std::string> args, env;
	std::uint16_t listen_port = 0;
};

} // namespace korvan::test
