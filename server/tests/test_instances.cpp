// Two service processes on one PostgreSQL and one Redis, as behind a load balancer: members on
// different instances meet, relay and see each other; the last seat of a room goes to one joiner.
#include "flow.hpp"
#include "redis_connection.hpp"
#include "redis_relay.hpp"
#include "server_process.hpp"
#include "shared_backends.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>
#include <tuple>

namespace json = boost::json;
using namespace duetcast::testing;

namespace {

// One instance; the addresses (and their passwords) reach it through the environment.
struct Instance {
	ServerProcess process;
	std::uint16_t port = 0;

	// `extra` flags come after the defaults, so they win.
	Instance(const std::string &db, const std::string &relay, const std::vector<std::string> &extra = {})
	    : process(flags(extra), {"DUETCAST_DB=" + db, "DUETCAST_RELAY=" + relay})
	{
		port = process.wait_listening();
		EXPECT_NE(port, 0) << process.log();
	}

	static std::vector<std::string> flags(const std::vector<std::string> &extra)
	{
		std::vector<std::string> out{
			"--listen",        "127.0.0.1:0", "--ice-url",         "stun:127.0.0.1:3478",
			"--password-hash", "min",         "--login-burst",     "1000",
			"--room-burst",    "1000",        "--join-fail-burst", "1000"};
		out.insert(out.end(), extra.begin(), extra.end());
		return out;
	}

	// Waits until the log shows `line`, at most `wait`.
	bool logged(const std::string &line, std::chrono::milliseconds wait) const
	{
		for (const auto deadline = std::chrono::steady_clock::now() + wait;;) {
			if (process.log().find(line) != std::string::npos)
				return true;
			if (std::chrono::steady_clock::now() > deadline)
				return false;
			std::this_thread::sleep_for(50ms);
		}
	}
};

// An offer from `sender` reaches `to_user` within `wait`; until then it may be refused as
// "peer-offline" (members not back yet), never lost without a word.
bool relayed(WsClient &from, WsClient &to, const Account &sender, const Account &to_user,
	     std::chrono::milliseconds wait = 10s)
{
	const json::object offer{{"type", "offer"}, {"sdp", "v=0\r\n"}};
	const std::string expected = body({{"type", "offer"},
					   {"from_user_id", sender.id},
					   {"from_username", sender.username},
					   {"payload", offer}});
	for (auto deadline = std::chrono::steady_clock::now() + wait; std::chrono::steady_clock::now() < deadline;) {
		from.send(body({{"type", "offer"}, {"to_user_id", to_user.id}, {"payload", offer}}));
		if (auto got = to.receive(500ms))
			return *got == expected;
		const auto refusal = from.receive_json(500ms);
		if (!refusal || body(*refusal) != body({{"type", "error"}, {"code", "peer-offline"}}))
			return false;
	}
	return false;
}

// Resumes a frozen server however the test ends.
template <class Server> struct Thaw {
	Server &server;
	~Thaw() { server.freeze(false); }
};

class TwoInstances : public ::testing::Test {
protected:
	void SetUp() override
	{
		if (const std::string absent = SharedBackends::missing(); !absent.empty())
			GTEST_SKIP() << "two-instance tests skipped: " << absent << " not installed";
		SharedBackends &shared = SharedBackends::get();
		const std::string db = shared.database();
		a = std::make_unique<Instance>(db, shared.relay_url(), extra_flags());
		b = std::make_unique<Instance>(db, shared.relay_url(), extra_flags());
		ASSERT_TRUE(a->port && b->port);
	}

	virtual std::vector<std::string> extra_flags() const { return {}; }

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
		ASSERT_TRUE(alice_heard && bob_heard) << a->process.log() << b->process.log();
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
	// Both instances subscribe again and put their members back within a refresh period.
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

TEST_F(TwoInstances, AfterRedisHungTheSubscriptionsAreMadeAnewAndRelayingResumes)
{
	ASSERT_NO_FATAL_FAILURE(meet());
	Redis &redis = SharedBackends::get().redis();
	// A frozen Redis keeps every socket open and answers nothing, like a silent partition.
	redis.freeze(true);
	Thaw<Redis> thaw{redis};
	// Each instance's PING goes unanswered: it drops the subscription and keeps trying, saying why.
	for (const Instance *instance : {a.get(), b.get()})
		EXPECT_TRUE(instance->logged("relay_connection_lost", 10s)) << instance->process.log();
	EXPECT_TRUE(a->logged("relay_resubscribe_failed", 10s)) << a->process.log();
	redis.freeze(false);
	for (const Instance *instance : {a.get(), b.get()})
		EXPECT_TRUE(instance->logged("relay_resubscribed", 15s)) << instance->process.log();
	EXPECT_TRUE(relayed(*alice_ws, *bob_ws, alice, bob));
	EXPECT_TRUE(relayed(*bob_ws, *alice_ws, bob, alice));
}

// Database calls on two threads with a queue of two, each given up after 2 s.
class StalledDatabase : public TwoInstances {
protected:
	std::vector<std::string> extra_flags() const override
	{
		return {"--db-timeout", "2", "--store-threads", "2", "--store-queue", "2"};
	}
};

TEST_F(StalledDatabase, MembersKeepRelayingWhileRestCallsFailInTimeOrAreRefused)
{
	ASSERT_NO_FATAL_FAILURE(meet());
	Postgres &database = SharedBackends::get().postgres();
	database.freeze(true);
	Thaw<Postgres> thaw{database};

	// More calls at once than the database's threads and queue hold, all needing the database.
	constexpr int calls = 8;
	std::vector<std::future<std::pair<unsigned, double>>> replies;
	for (int i = 0; i < calls; ++i)
		replies.push_back(std::async(std::launch::async, [&] {
			const auto start = std::chrono::steady_clock::now();
			const unsigned status = http(a->port, "POST", "/api/ws-token", "{}", alice.token).status;
			return std::make_pair(
				status,
				std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
		}));
	std::this_thread::sleep_for(300ms);
	// Meanwhile signalling goes on both ways, at once.
	const json::object offer{{"type", "offer"}, {"sdp", "v=0\r\n"}};
	for (int round = 0; round < 3; ++round)
		for (const auto &[from, to, sender, to_user] :
		     {std::tuple{alice_ws.get(), bob_ws.get(), &alice, &bob},
		      std::tuple{bob_ws.get(), alice_ws.get(), &bob, &alice}}) {
			from->send(body({{"type", "offer"}, {"to_user_id", to_user->id}, {"payload", offer}}));
			const auto got = to->receive_json(1s);
			ASSERT_TRUE(got) << "round " << round << " from " << sender->username;
			EXPECT_EQ(str(*got, "from_user_id"), sender->id);
		}

	// Beyond threads and queue: 503 at once; the others fail once the statement's time is up (a
	// queued one after the one before it, then 503 or its own connection's time-out), none hangs:
	// all within the client's 5 s.
	int refused = 0, failed = 0;
	for (auto &reply : replies) {
		const auto [status, seconds] = reply.get();
		EXPECT_TRUE(status == 503 || status == 500) << status;
		EXPECT_LT(seconds, 5.0) << status;
		refused += status == 503;
		failed += status == 500;
	}
	EXPECT_GE(refused, calls - 4);
	EXPECT_GE(failed, 1);
	EXPECT_TRUE(a->logged("store_busy", 1s));

	// Once the database answers again, so does the service (the silent connections were dropped).
	database.freeze(false);
	EXPECT_EQ(http(a->port, "POST", "/api/ws-token", "{}", alice.token).status, 200u) << a->process.log();
}

TEST(Instances, TwoInstancesOnOneRedisShareEachRateLimitAndFallBackToMemoryWhenItHangs)
{
	if (const std::string absent = SharedBackends::missing(); !absent.empty())
		GTEST_SKIP() << "skipped: " << absent << " not installed";
	SharedBackends &shared = SharedBackends::get();
	const std::string db = shared.database();
	struct Limit {
		const char *name;
		std::vector<std::string> flags; // a burst of 5, hardly refilled
		unsigned allowed;               // status of a call within the budget
		std::function<HttpReply(std::uint16_t port, const Account &who)> call;
	};
	const Limit limits[] = {
		{"login per address",
		 {"--login-burst", "5", "--login-rate", "0.001"},
		 401,
		 [](std::uint16_t port, const Account &) {
			 return http(port, "POST", "/api/login", body({{"username", "nobody"}, {"password", "x"}}));
		 }},
		{"signalling tokens per account",
		 {"--credential-burst", "5", "--credential-rate", "0.001"},
		 200,
		 [](std::uint16_t port, const Account &who) {
			 return http(port, "POST", "/api/ws-token", "{}", who.token);
		 }},
	};
	// Each measurement on its own Redis database, so its budgets start full; the accounts are
	// made through an instance on yet another, so that registering spends none of them.
	int keyspace = 1;
	Instance registrar(db, shared.relay_url() + "/" + std::to_string(keyspace++));
	for (const Limit &limit : limits) {
		SCOPED_TRACE(limit.name);
		// Calls until the first 429, spread over `instances` in turn.
		auto until_refused = [&](const std::vector<Instance *> &instances, const Account &who) {
			for (unsigned served = 0; served < 20; ++served) {
				const HttpReply reply = limit.call(instances[served % instances.size()]->port, who);
				if (reply.status == 429)
					return served;
				EXPECT_EQ(reply.status, limit.allowed) << reply.body;
			}
			return 20u;
		};
		const std::string relay_alone = shared.relay_url() + "/" + std::to_string(keyspace++);
		Instance alone(db, relay_alone, limit.flags);
		const Account solo = register_user(registrar.port, std::string("solo") + std::to_string(keyspace));
		EXPECT_EQ(until_refused({&alone}, solo), 5u);

		const std::string relay_pair = shared.relay_url() + "/" + std::to_string(keyspace++);
		Instance a(db, relay_pair, limit.flags), b(db, relay_pair, limit.flags);
		const Account pair = register_user(registrar.port, std::string("pair") + std::to_string(keyspace));
		EXPECT_EQ(until_refused({&a, &b}, pair), 5u);
		EXPECT_EQ(limit.call(b.port, pair).status, 429u);

		// Redis hangs: each instance's own memory decides (a fresh budget there), said once.
		Redis &redis = shared.redis();
		redis.freeze(true);
		Thaw<Redis> thaw{redis};
		for (int i = 0; i < 3; ++i)
			EXPECT_EQ(limit.call(a.port, pair).status, limit.allowed);
		redis.freeze(false);
		const std::string log = a.process.log();
		const auto first = log.find("rate_limit_fallback");
		EXPECT_NE(first, std::string::npos) << log;
		EXPECT_EQ(log.find("rate_limit_fallback", first + 1), std::string::npos) << log;
	}
}

TEST(RedisPresence, ADetachRacingARefreshLeavesNoGhostOnline)
{
	if (const std::string absent = SharedBackends::missing(); !absent.empty())
		GTEST_SKIP() << "skipped: " << absent << " not installed";
	struct Quiet : duetcast::RelayPeer {
		void deliver(std::shared_ptr<const std::string>) override {}
		void close(const std::string &) override {}
	};
	duetcast::RedisRelay relay(SharedBackends::get().relay_url());
	auto channel = std::make_shared<Quiet>();
	const std::string room = "ghost-room";
	const duetcast::OnlineMember member{"ghost-user", "ghost"};
	relay.attach(room, member, channel);
	// The refresh has read the entry when the channel goes; its renewal reaches Redis after the removal.
	relay.refresh([&] { EXPECT_TRUE(relay.detach(room, member.user_id, channel.get())); });
	EXPECT_TRUE(relay.online(room).empty());

	// The same member's next channel is refreshed as usual.
	auto next = std::make_shared<Quiet>();
	relay.attach(room, member, next);
	relay.refresh();
	ASSERT_EQ(relay.online(room).size(), 1u);
	EXPECT_EQ(relay.online(room)[0].user_id, member.user_id);
	relay.clear();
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
