/*
 * Sets up a temporary directory, a command line and an environment once, then starts the server
 * from them. The stored arguments are what carry the port and the database path from one process
 * to the next, so kill() followed by restart() gives the same service again. The constructor waits
 * for the server to listen before it returns.
 */
#include "local-service.hpp"

#include "coturn.hpp"
#include "server_process.hpp"

#include <csignal>
#include <random>

namespace korvan::test {

LocalService::LocalService(Ice ice) : dir(std::make_unique<duetcast::testing::TempDir>())
{
	std::string ice_url = "stun:127.0.0.1:" + std::to_string(duetcast::testing::free_port(true));
	if (ice == Ice::Turn) {
		const std::string secret = "session-test-" + std::to_string(std::random_device{}());
		coturn = std::make_unique<duetcast::testing::Coturn>(secret, "127.0.0.2");
		ice_url = "turn:127.0.0.1:" + std::to_string(coturn->port()) + "?transport=udp";
		// The secret goes through the environment, as in production, not the command line.
		env.push_back("DUETCAST_TURN_SECRET=" + secret);
	}
	// A port the service can start on again after kill().
	args = {"--listen",
		"127.0.0.1:" + std::to_string(duetcast::testing::restartable_port()),
		"--db",
		(dir->path() / "service.sqlite3").string(),
		"--ice-url",
		ice_url,
		"--password-hash",
		"min",
		"--login-burst",
		"1000",
		"--login-rate",
		"1000"};
	server = std::make_unique<duetcast::testing::ServerProcess>(args, env);
	listen_port = server->wait_listening();
}

void LocalService::kill()
{
	server->send_signal(SIGKILL);
	server->wait_exit();
}

bool LocalService::restart()
{
	// The new process starts before the assignment destroys the old ServerProcess, so kill() has
	// to come first to free the port.
	server = std::make_unique<duetcast::testing::ServerProcess>(args, env);
	return server->wait_listening() == listen_port;
}

LocalService::~LocalService() = default;

std::string LocalService::log() const
{
	return server->log();
}

} // namespace korvan::test
