// Two service processes on one PostgreSQL and one Redis, as behind a load balancer: members on
// different instances meet, relay and see each other; the last seat of a room goes to one joiner.
#include "flow.hpp"
#include "redis_connection.hpp"
#include "server_process.hpp"
#include "shared_backends.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace json = boost::json;
using namespace duetcast::testing;

namespace {

// One instance; the addresses (and their passwords) reach it through the environment.
struct Instance {
	ServerProcess process;
	std::uint16_t port = 0;

	Instance(const std::string &db, const std::string &relay)
	    : process({"--listen", "127.0.0.1:0", "--ice-url", "stun:127.0.0.1:3478", "--password-hash", "min",
		       "--login-burst", "1000", "--room-burst", "1000", "--join-fail-burst", "1000"},
		      {"DUETCAST_DB=" + db, "DUETCAST_RELAY=" + relay})
	{
		port = process.wait_listening();
		EXPECT_NE(port, 0) << process.log();
	}
};

class TwoInstances : public ::testing::Test {
protected:
	void SetUp() override
	{
		if (const std::string absent = SharedBackends::missing(); !absent.empty())
			GTEST_SKIP() << "two-instance tests skipped: " << absent << " not installed";
		SharedBackends &shared = SharedBackends::get();
		const std::string db = shared.database();
		a = std::make_unique<Instance>(db, shared.relay_url());
		b = std::make_unique<Instance>(db, shared.relay_url());
		ASSERT_TRUE(a->port && b->port);
	}

	json::object presence(const Account &who, bool online)
	{
		return {{"type", "presence"}, {"user_id", who.id}, {"username", who.username}, {"online", online}};
	}

	// alice on instance a makes a room, bob on instance b joins it; both open their signalling
	// channel on their own instance and hear of each other.
	void meet()
	{
		alice = register_user(a->port, "alice");
		bob = register_user(b->port, "bob");
		alice_ticket = create_room(a->port, alice);
		bob_ticket = join_room(b->port, bob, alice_ticket.invite_code);
		alice_ws = joined_client(a->port, alice, alice_ticket);
		bob_ws = joined_client(b->port, bob, bob_ticket);
		const auto alice_heard = alice_ws->receive_json(), bob_heard = bob_ws->receive_json();
		ASSERT_TRUE(alice_heard && bob_heard);
		EXPECT_EQ(body(*alice_heard), body(presence(bob, true)));
		EXPECT_EQ(body(*bob_heard), body(presence(alice, true)));
	}

	std::unique_ptr<Instance> a, b;
	Account alice, bob;
	RoomTicket alice_ticket, bob_ticket;
	std::unique_ptr<WsClient> alice_ws, bob_ws;
};

TEST_F(TwoInstances, MembersOnEitherInstanceMeetRelayAndSeePresenceBothWays)
{
	ASSERT_NO_FATAL_FAILURE(meet());

	// Either instance's room reply shows both online.
	// (Each reply carries a new room token for alice, replacing the one before.)
	RoomTicket alice_now;
	for (const auto port : {a->port, b->port}) {
		alice_now = join_room(port, alice, alice_ticket.invite_code);
		for (const auto &m : alice_now.reply.at("room").at("members").as_array())
			EXPECT_EQ(m.at("online"), true) << port;
	}

	const json::object offer{{"type", "offer"}, {"sdp", "v=0\r\n"}};
	alice_ws->send(body({{"type", "offer"}, {"to_user_id", bob.id}, {"payload", offer}}));
	EXPECT_EQ(
		body(*bob_ws->receive_json()),
		body({{"type", "offer"}, {"from_user_id", alice.id}, {"from_username", "alice"}, {"payload", offer}}));
	const json::object answer{{"type", "answer"}, {"sdp", "v=0\r\n"}};
	bob_ws->send(body({{"type", "answer"}, {"to_user_id", alice.id}, {"payload", answer}}));
	EXPECT_EQ(body(*alice_ws->receive_json()),
		  body({{"type", "answer"}, {"from_user_id", bob.id}, {"from_username", "bob"}, {"payload", answer}}));

	// alice comes back through the other instance: her old channel is closed there, and bob
	// hears her online again, never offline.
	auto alice_again = joined_client(b->port, alice, alice_now);
	EXPECT_EQ(alice_ws->wait_closed(), "replaced by a newer connection");
	EXPECT_EQ(body(*bob_ws->receive_json()), body(presence(alice, true)));
	EXPECT_FALSE(bob_ws->receive(300ms));
	EXPECT_EQ(body(*alice_again->receive_json()), body(presence(bob, true)));

	// bob moves too, the other way; then leaves, and alice hears it on her instance.
	auto bob_on_a = joined_client(a->port, bob, bob_ticket);
	EXPECT_EQ(bob_ws->wait_closed(), "replaced by a newer connection");
	EXPECT_EQ(body(*alice_again->receive_json()), body(presence(bob, true)));
	bob_on_a->close();
	EXPECT_EQ(body(*alice_again->receive_json()), body(presence(bob, false)));

	// The owner's reset on one instance removes a member whose channel is on the other.
	auto bob_back = joined_client(a->port, bob, bob_ticket);
	EXPECT_EQ(body(*alice_again->receive_json()), body(presence(bob, true)));
	const std::string room_id = str(alice_ticket.reply.at("room"), "id");
	EXPECT_EQ(http(b->port, "POST", "/api/rooms/reset-invite", body({{"room_id", room_id}}), alice.token).status,
		  200u);
	EXPECT_EQ(bob_back->wait_closed(), "removed from the room");
	EXPECT_EQ(body(*alice_again->receive_json()), body(presence(bob, false)));

	// Neither the database's nor the relay's password is written to the log.
	for (const Instance *instance : {a.get(), b.get()}) {
		const std::string log = instance->process.log();
		EXPECT_EQ(log.find(Postgres::password), std::string::npos) << log;
		EXPECT_EQ(log.find(Redis::password), std::string::npos) << log;
		EXPECT_NE(log.find(":***@127.0.0.1"), std::string::npos) << log;
	}
}

TEST_F(TwoInstances, TheLastSeatGoesToExactlyOneOfTwoJoinersOnDifferentInstances)
{
	const Account owner = register_user(a->port, "owner");
	constexpr int rounds = 8;
	for (int round = 0; round < rounds; ++round) {
		const Account first = register_user(a->port, "first" + std::to_string(round));
		const Account second = register_user(b->port, "second" + std::to_string(round));
		const RoomTicket room = create_room(a->port, owner);
		const std::string code = body({{"invite_code", room.invite_code}});
		std::promise<void> go;
		std::shared_future<void> start = go.get_future().share();
		auto join_via = [&](std::uint16_t port, const Account &who) {
			return std::async(std::launch::async, [=] {
				start.wait();
				return http(port, "POST", "/api/rooms/join", code, who.token).status;
			});
		};
		auto via_a = join_via(a->port, first);
		auto via_b = join_via(b->port, second);
		go.set_value();
		const unsigned status_a = via_a.get(), status_b = via_b.get();
		EXPECT_EQ((status_a == 200u) + (status_b == 200u), 1) << status_a << " " << status_b;
		const auto members = join_room(b->port, owner, room.invite_code).reply.at("room").at("members");
		EXPECT_EQ(members.as_array().size(), 2u) << "round " << round;
	}
}

TEST_F(TwoInstances, AfterARedisRestartBothInstancesMeetAgainWithinSeconds)
{
	ASSERT_NO_FATAL_FAILURE(meet());

	SharedBackends::get().redis().restart();
	// Both instances subscribe again and put their members back within a refresh period; until
	// then a message may be refused as "peer-offline", never lost without a word.
	auto relayed = [](WsClient &from, WsClient &to, const Account &sender, const Account &to_user) {
		const json::object offer{{"type", "offer"}, {"sdp", "v=0\r\n"}};
		const std::string expected = body({{"type", "offer"},
						   {"from_user_id", sender.id},
						   {"from_username", sender.username},
						   {"payload", offer}});
		for (auto deadline = std::chrono::steady_clock::now() + 10s;
		     std::chrono::steady_clock::now() < deadline;) {
			from.send(body({{"type", "offer"}, {"to_user_id", to_user.id}, {"payload", offer}}));
			if (auto got = to.receive(500ms))
				return *got == expected;
			const auto refusal = from.receive_json(500ms);
			if (!refusal || body(*refusal) != body({{"type", "error"}, {"code", "peer-offline"}}))
				return false;
		}
		return false;
	};
	EXPECT_TRUE(relayed(*alice_ws, *bob_ws, alice, bob));
	EXPECT_TRUE(relayed(*bob_ws, *alice_ws, bob, alice));
	// Either instance's room reply shows both online again.
	const RoomTicket again = join_room(b->port, alice, alice_ticket.invite_code);
	for (const auto &m : again.reply.at("room").at("members").as_array())
		EXPECT_EQ(m.at("online"), true);
}

TEST_F(TwoInstances, AFrameRedisTookTooLongForIsRelayedOnceNotRepeated)
{
	ASSERT_NO_FATAL_FAILURE(meet());
	// A script keeps Redis busy for longer than an instance's time-out; the commands waiting
	// behind it run afterwards, whether or not their sender still waits for the answer. The
	// instance must not send the frame again meanwhile.
	auto busy = std::async(std::launch::async, [] {
		duetcast::RedisConnection admin(duetcast::RedisAddress::parse(SharedBackends::get().relay_url()),
						10000ms);
		return admin.command(
			{"EVAL",
			 "local function us() local t = redis.call('TIME') return t[1] * 1000000 + t[2] end"
			 " local start = us() while us() - start < 3000000 do end return 1",
			 "0"});
	});
	std::this_thread::sleep_for(300ms);
	const json::object offer{{"type", "offer"}, {"sdp", "v=0\r\n"}};
	alice_ws->send(body({{"type", "offer"}, {"to_user_id", bob.id}, {"payload", offer}}));
	int offers = 0;
	for (auto deadline = std::chrono::steady_clock::now() + 8s; std::chrono::steady_clock::now() < deadline;)
		if (const auto frame = bob_ws->receive(500ms))
			offers += str(json::parse(*frame), "type") == "offer";
	EXPECT_EQ(busy.get().integer, 1);
	EXPECT_EQ(offers, 1);
}

TEST(Instances, AnUnreachableDatabaseOrRelayStopsTheStartWithoutShowingItsPassword)
{
	if (const std::string absent = SharedBackends::missing(); !absent.empty())
		GTEST_SKIP() << "skipped: " << absent << " not installed";
	SharedBackends &shared = SharedBackends::get();
	const std::string db = shared.database();
	const std::string relay = shared.relay_url();
	auto with_password = [](std::string url, const std::string &from, const std::string &to) {
		return url.replace(url.find(from), from.size(), to);
	};
	const struct {
		std::string db, relay, secret;
	} cases[] = {
		{with_password(db, Postgres::password, "wrong-pg-pass"), relay, "wrong-pg-pass"},
		{db, with_password(relay, Redis::password, "wrong-redis-pass"), "wrong-redis-pass"},
		{"postgresql://duetcast:closed-port-pass@127.0.0.1:1/x", relay, "closed-port-pass"},
	};
	for (const auto &c : cases) {
		ServerProcess process({"--listen", "127.0.0.1:0", "--ice-url", "stun:127.0.0.1:3478"},
				      {"DUETCAST_DB=" + c.db, "DUETCAST_RELAY=" + c.relay});
		EXPECT_EQ(process.wait_exit(), 1) << c.secret;
		const std::string log = process.log();
		EXPECT_NE(log.find("\"fatal\""), std::string::npos) << log;
		EXPECT_EQ(log.find(c.secret), std::string::npos) << log;
	}
}

} // namespace
