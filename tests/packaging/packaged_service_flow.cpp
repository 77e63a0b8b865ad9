// Clients of the duetcast-server installed from its Debian package, run by package-test.sh while
// that service runs as its system user with the packaged configuration. The environment names
// the service's port (DUETCAST_PACKAGED_PORT) and the coturn started from the packaged example
// (DUETCAST_PACKAGED_TURN_PORT).
#include "child_process.hpp"
#include "flow.hpp"
#include "in_process_server.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace json = boost::json;
using namespace duetcast::testing;

namespace {

std::uint16_t port_from_environment(const char *name)
{
	const char *value = std::getenv(name);
	return value ? static_cast<std::uint16_t>(std::atoi(value)) : 0;
}

class PackagedService : public ::testing::Test {
protected:
	void SetUp() override
	{
		port = port_from_environment("DUETCAST_PACKAGED_PORT");
		turn_port = port_from_environment("DUETCAST_PACKAGED_TURN_PORT");
		if (port == 0 || turn_port == 0)
			GTEST_SKIP() << "run by package-test.sh against the installed service";
	}

	// coturn's own test client: a TURN allocation with these credentials, then data relayed
	// between two of its clients. Its exit status: 0 when all of that worked.
	int turn_client(const std::string &username, const std::string &credential, std::string &log) const
	{
		TempDir dir;
		ChildProcess client("turnutils_uclient",
				    {"-u", username, "-w", credential, "-p", std::to_string(turn_port), "-n", "1", "-m",
				     "1", "-l", "64", "-y", "127.0.0.1"},
				    (dir.path() / "uclient.log").string());
		const int status = client.wait_exit(std::chrono::seconds(20));
		std::ifstream in(dir.path() / "uclient.log");
		std::stringstream text;
		text << in.rdbuf();
		log = text.str();
		return status;
	}

	std::uint16_t port = 0;
	std::uint16_t turn_port = 0;
};

TEST_F(PackagedService, TwoMembersMeetInARoomAndSignal)
{
	EXPECT_EQ(http(port, "GET", "/healthz").json, json::parse(R"({"status":"ok"})"));
	const Account alice = register_user(port, "alice");
	const Account bob = register_user(port, "bob");
	const RoomTicket alice_ticket = create_room(port, alice);
	const RoomTicket bob_ticket = join_room(port, bob, alice_ticket.invite_code);

	auto alice_channel = joined_client(port, alice, alice_ticket);
	auto bob_channel = joined_client(port, bob, bob_ticket);
	ASSERT_TRUE(alice_channel->receive_json()) << "presence of bob";
	ASSERT_TRUE(bob_channel->receive_json()) << "presence of alice";

	const json::object offer{{"type", "offer"}, {"sdp", "v=0\r\n"}};
	alice_channel->send(body({{"type", "offer"}, {"to_user_id", bob.id}, {"payload", offer}}));
	const auto relayed = bob_channel->receive_json();
	ASSERT_TRUE(relayed);
	EXPECT_EQ(
		body(*relayed),
		body({{"type", "offer"}, {"from_user_id", alice.id}, {"from_username", "alice"}, {"payload", offer}}));
}

// The credentials the service derives from turn-secret of /etc/duetcast/duetcast-server.conf
// open a coturn configured from the packaged example with that same secret.
TEST_F(PackagedService, TurnCredentialsOpenTheExampleCoturn)
{
	const Account carol = register_user(port, "carol");
	// TURN credentials are for members of a room only.
	EXPECT_EQ(http(port, "GET", "/api/turn-credentials", "", carol.token).status, 403u);
	create_room(port, carol);
	const HttpReply reply = http(port, "GET", "/api/turn-credentials", "", carol.token);
	ASSERT_EQ(reply.status, 200u) << reply.body;
	const auto &servers = reply.json.at("ice_servers").as_array();
	ASSERT_EQ(servers.size(), 2u) << reply.body;
	const json::value &turn = servers.at(1);
	EXPECT_EQ(json::value_to<std::string>(turn.at("urls").as_array().at(0)),
		  "turn:127.0.0.1:" + std::to_string(turn_port) + "?transport=udp");

	std::string log;
	EXPECT_EQ(turn_client(str(turn, "username"), str(turn, "credential"), log), 0) << log;
	// A wrong credential is refused: coturn really checks the shared secret.
	EXPECT_NE(turn_client(str(turn, "username"), "not-the-credential", log), 0) << log;
}

// Run after the service was restarted: the accounts are in the database under /var/lib/duetcast.
TEST_F(PackagedService, AccountsOutliveARestart)
{
	const Account alice = login_user(port, "alice");
	EXPECT_EQ(alice.username, "alice");
	EXPECT_EQ(http(port, "POST", "/api/login", body({{"username", "alice"}, {"password", "wrong"}})).status, 401u);
}

} // namespace
