// TURN credentials handed out by the service, checked by a real coturn on loopback.
#include "coturn.hpp"
#include "flow.hpp"
#include "in_process_server.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

using namespace duetcast::testing;

namespace {

struct TurnCase {
	const char *name;
	std::int64_t clock_shift; // where the service's clock stands when it issues the credential
	const char *coturn_secret;
	int expected; // 0: allocation made; otherwise the STUN error code
};

TEST(Turn, CredentialsFromTheServiceOpenAnAllocationUntilTheyExpire)
{
	const TurnCase cases[] = {
		{"fresh", 0, "test-secret", 0},
		{"expired an hour ago", -2 * 3600, "test-secret", 401},
		{"signed with another secret", 0, "other-secret", 401},
	};
	for (const auto &c : cases) {
		Coturn coturn(c.coturn_secret);
		ASSERT_TRUE(coturn.running());
		TestServer server([&](duetcast::Config &config) {
			config.ice_urls = {"turn:127.0.0.1:" + std::to_string(coturn.port()) + "?transport=udp"};
		});
		server.clock().advance(c.clock_shift);
		const Account alice = register_user(server.port(), "alice");
		create_room(server.port(), alice); // credentials go to members of a room
		const HttpReply reply = http(server.port(), "GET", "/api/turn-credentials", "", alice.token);
		ASSERT_EQ(reply.status, 200u);
		const auto &entry = reply.json.at("ice_servers").at(0);
		EXPECT_EQ(coturn.allocate(str(entry, "username"), str(entry, "credential")), c.expected) << c.name;
	}
}

} // namespace
