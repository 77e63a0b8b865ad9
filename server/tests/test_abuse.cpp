// What strangers on the internet may try through the REST interface: guessing invite codes,
// guessing or locking passwords, flooding the password hasher, filling the database, registering
// at will, and driving the interface from someone else's web page.
#include "clients.hpp"
#include "flow.hpp"
#include "in_process_server.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <tuple>

using namespace duetcast::testing;

namespace {

constexpr const char *cannot_join = "Nie można dołączyć: kod jest nieprawidłowy, wygasł albo pokój jest już pełny.";

// A request as a client behind the trusted proxy at 127.0.0.1 would send it.
HttpReply from(const std::string &client, std::uint16_t port, const std::string &path, const std::string &request,
	       const std::string &bearer = {})
{
	return http_with(port, "POST", path, request, bearer, {{"X-Forwarded-For", client}});
}

HttpReply join_from(const std::string &client, std::uint16_t port, const Account &who, const std::string &code)
{
	return from(client, port, "/api/rooms/join", body({{"invite_code", code}}), who.token);
}

std::string error_code(WsClient &client)
{
	return str(client.receive_json().value_or(boost::json::value()), "code");
}

std::string unused_code(const std::vector<std::string> &taken)
{
	for (const char *candidate : {"ZZZZZZ", "YYYYYY", "XXXXXX"})
		if (std::find(taken.begin(), taken.end(), candidate) == taken.end())
			return candidate;
	return "WWWWWW";
}

TEST(InviteGuessing, FullAndUnknownLookAlikeAndFailuresStopAccountAndAddress)
{
	TestServer server([](duetcast::Config &c) {
		c.trusted_proxies = {"127.0.0.1"};
		c.join_fail_burst = 3;
		c.join_fail_per_second = 0.001;
	});
	const auto port = server.port();
	const Account alice = register_user(port, "alice");
	const Account bob = register_user(port, "bob");
	const Account carol = register_user(port, "carol");
	const Account dave = register_user(port, "dave");
	const Account erin = register_user(port, "erin");
	const std::string full = create_room(port, alice).invite_code;
	join_room(port, bob, full);
	const std::string open = create_room(port, alice).invite_code;

	// A full room and a code nobody holds give the very same answer.
	const HttpReply unknown = join_from("10.0.0.1", port, carol, unused_code({full, open}));
	const HttpReply taken = join_from("10.0.0.1", port, carol, full);
	EXPECT_EQ(unknown.status, 404u);
	EXPECT_EQ(unknown.message(), cannot_join);
	EXPECT_EQ(taken.status, unknown.status);
	EXPECT_EQ(taken.body, unknown.body);

	// The third failure uses up carol's budget: even the right code is refused now, and so is
	// anyone else from her address; another address still gets in.
	EXPECT_EQ(join_from("10.0.0.1", port, carol, unused_code({full, open})).status, 404u);
	const HttpReply stopped = join_from("10.0.0.1", port, carol, open);
	EXPECT_EQ(stopped.status, 429u) << stopped.body;
	EXPECT_FALSE(stopped.headers.at("Retry-After").empty());
	EXPECT_EQ(join_from("10.0.0.2", port, carol, open).status, 429u) << "carol from elsewhere";
	EXPECT_EQ(join_from("10.0.0.1", port, dave, open).status, 429u) << "dave from carol's address";
	EXPECT_EQ(join_from("10.0.0.2", port, erin, open).status, 200u) << "erin from another address";
}

TEST(InviteGuessing, CodesExpireForNewcomersButMembersReturn)
{
	TestServer server([](duetcast::Config &c) { c.invite_code_ttl = 100; });
	const auto port = server.port();
	const Account alice = register_user(port, "alice");
	const Account bob = register_user(port, "bob");
	const Account carol = register_user(port, "carol");
	const std::string early = create_room(port, alice).invite_code;
	join_room(port, bob, early);
	const std::string unused = create_room(port, alice).invite_code;

	server.clock().advance(101);
	const HttpReply late = http(port, "POST", "/api/rooms/join", body({{"invite_code", unused}}), carol.token);
	EXPECT_EQ(late.status, 404u);
	EXPECT_EQ(late.message(), cannot_join);
	EXPECT_EQ(join_room(port, bob, early).invite_code, early);
	EXPECT_EQ(join_room(port, alice, unused).invite_code, unused);
}

TEST(InviteGuessing, TheOwnerRemovesTheOtherMemberAndGetsANewCode)
{
	TestServer server;
	const auto port = server.port();
	const Account alice = register_user(port, "alice");
	const Account bob = register_user(port, "bob");
	const Account carol = register_user(port, "carol");
	const RoomTicket created = create_room(port, alice);
	const RoomTicket intruder = join_room(port, bob, created.invite_code);
	const std::string room_id = str(created.reply.at("room"), "id");
	auto bob_online = joined_client(port, bob, intruder);

	const HttpReply refused =
		http(port, "POST", "/api/rooms/reset-invite", body({{"room_id", room_id}}), bob.token);
	EXPECT_EQ(refused.status, 403u) << "only the owner resets";
	EXPECT_EQ(http(port, "POST", "/api/rooms/reset-invite", "{}", alice.token).status, 400u);

	const HttpReply reset =
		http(port, "POST", "/api/rooms/reset-invite", body({{"room_id", room_id}}), alice.token);
	ASSERT_EQ(reset.status, 200u) << reset.body;
	const std::string fresh = str(reset.json.at("room"), "invite_code");
	EXPECT_NE(fresh, created.invite_code);
	EXPECT_EQ(reset.json.at("room").at("members").as_array().size(), 1u);
	EXPECT_EQ(bob_online->wait_closed().value_or("<open>"), "removed from the room");

	// Bob's room token and the old code are dead; the new code lets someone else in.
	WsClient again;
	ASSERT_EQ(again.connect(port, "/ws?token=" + ws_token(port, bob)), 101u);
	again.send(body({{"type", "join"}, {"room_token", intruder.room_token}}));
	EXPECT_EQ(error_code(again), "invalid-room-token");
	EXPECT_EQ(
		http(port, "POST", "/api/rooms/join", body({{"invite_code", created.invite_code}}), carol.token).status,
		404u);
	EXPECT_EQ(join_room(port, carol, fresh).invite_code, fresh);
}

std::int64_t count_rows(const std::filesystem::path &db, const char *sql)
{
	sqlite3 *raw = nullptr;
	sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
	std::unique_ptr<sqlite3, int (*)(sqlite3 *)> handle(raw, sqlite3_close);
	sqlite3_stmt *stmt = nullptr;
	if (sqlite3_prepare_v2(raw, sql, -1, &stmt, nullptr) != SQLITE_OK)
		return -1;
	std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt *)> query(stmt, sqlite3_finalize);
	return sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
}

TEST(RoomGrowth, OneRoomTokenPerMemberAndTheLatestCounts)
{
	TestServer server;
	const auto port = server.port();
	const Account alice = register_user(port, "alice");
	const Account bob = register_user(port, "bob");
	const RoomTicket created = create_room(port, alice);
	RoomTicket first = join_room(port, bob, created.invite_code), latest = first;
	for (int i = 0; i < 5; ++i)
		latest = join_room(port, bob, created.invite_code);
	EXPECT_EQ(count_rows(server.db_path(), "SELECT COUNT(*) FROM tokens WHERE kind = 3"), 2);

	WsClient stale;
	ASSERT_EQ(stale.connect(port, "/ws?token=" + ws_token(port, bob)), 101u);
	stale.send(body({{"type", "join"}, {"room_token", first.room_token}}));
	EXPECT_EQ(error_code(stale), "invalid-room-token");
	auto current = joined_client(port, bob, latest);
	EXPECT_TRUE(current);
}

TEST(RoomGrowth, RoomsPerUserAreCappedAndRoomCallsRateLimited)
{
	const struct {
		const char *name;
		std::size_t max_rooms;
		int burst;
		unsigned refused_with;
	} cases[] = {
		{"cap on rooms", 2, 1000, 409},
		{"rate of room calls", 1000, 2, 429},
	};
	for (const auto &c : cases) {
		TestServer server([&](duetcast::Config &config) {
			config.max_rooms_per_user = c.max_rooms;
			config.room_burst = c.burst;
			config.room_per_second = 0.001;
		});
		const auto port = server.port();
		const Account alice = register_user(port, "alice");
		const Account bob = register_user(port, "bob");
		const std::string code = create_room(port, bob).invite_code;
		create_room(port, alice);
		create_room(port, alice);
		const HttpReply third = http(port, "POST", "/api/rooms", body({{"name", "x"}}), alice.token);
		EXPECT_EQ(third.status, c.refused_with) << c.name << ": " << third.body;
		const HttpReply join =
			http(port, "POST", "/api/rooms/join", body({{"invite_code", code}}), alice.token);
		EXPECT_EQ(join.status, c.refused_with) << c.name << ": " << join.body;
		EXPECT_EQ(count_rows(server.db_path(), "SELECT COUNT(*) FROM rooms"), 3) << c.name;
	}
}

// A failed login whose request carries these X-Forwarded-For lines, in this order; the status.
unsigned login_forwarded_for(std::uint16_t port, const std::vector<std::string> &lines)
{
	const std::string attempt = body({{"username", "nobody"}, {"password", "wrong horse"}});
	std::string request = "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
			      "Connection: close\r\nContent-Length: " +
			      std::to_string(attempt.size()) + "\r\n";
	for (const auto &line : lines)
		request += "X-Forwarded-For: " + line + "\r\n";
	const std::string reply = raw_exchange(port, request + "\r\n" + attempt);
	return reply.rfind("HTTP/1.1 ", 0) == 0 ? static_cast<unsigned>(std::stoul(reply.substr(9, 3))) : 0;
}

TEST(LoginLimits, ClientAddressComesFromTheTrustedProxyOnlyAndIPv6CountsBySlash64)
{
	using Lines = std::vector<std::string>;
	const struct {
		const char *name;
		bool proxy_trusted;
		Lines first, second; // X-Forwarded-For lines of the attempts that use up the budget, then one more
		bool shared;         // whether the second is refused with the first's budget
	} cases[] = {
		{"another IPv4 client", true, {"10.0.0.1"}, {"10.0.0.2"}, false},
		{"same IPv6 /64", true, {"2001:db8::1"}, {"2001:db8::ffff:1"}, true},
		{"another IPv6 /64", true, {"2001:db8::1"}, {"2001:db8:0:1::1"}, false},
		{"IPv4-mapped IPv6", true, {"10.0.0.1"}, {"::ffff:10.0.0.1"}, true},
		{"forged entries left of the proxy's", true, {"1.1.1.1, 10.0.0.1"}, {"2.2.2.2, 10.0.0.1"}, true},
		{"header from an untrusted peer", false, {"10.0.0.1"}, {"10.0.0.2"}, true},
		// A proxy that appends a line of its own instead of extending the client's.
		{"forged line before the proxy's", true, {"1.1.1.1", "10.0.0.1"}, {"2.2.2.2", "10.0.0.1"}, true},
		{"same forged line, other clients", true, {"1.1.1.1", "10.0.0.1"}, {"1.1.1.1", "10.0.0.2"}, false},
		{"lines and commas mixed", true, {"1.1.1.1", "3.3.3.3, 10.0.0.1"}, {"10.0.0.1"}, true},
	};
	for (const auto &c : cases) {
		TestServer server([&](duetcast::Config &config) {
			config.login_burst = 2;
			config.login_per_second = 0.001;
			if (c.proxy_trusted)
				config.trusted_proxies = {"127.0.0.0/8"};
		});
		for (int i = 0; i < 2; ++i)
			EXPECT_EQ(login_forwarded_for(server.port(), c.first), 401u) << c.name;
		EXPECT_EQ(login_forwarded_for(server.port(), c.second), c.shared ? 429u : 401u) << c.name;
	}
}

// An attacker holding an IPv6 /48 (one site: 65,536 /64s) spreads its attempts over fresh /64s
// and /56s. Each /64 has a budget of 2, its /56 twice and its /48 four times that.
TEST(AddressLimits, ManySlash64sOfOneSiteShareTheSitesBudget)
{
	enum class Attempt { FailedJoin, Login, FailedLogin };
	const std::string site = "2001:db8:5:";
	// The attempt's address: the /56 (third-from-left byte pair's high byte) and /64 within the site.
	const auto in_site = [&](int slash56, int slash64) {
		char group[8];
		std::snprintf(group, sizeof group, "%x", slash56 * 256 + slash64);
		return site + group + "::1";
	};
	using Addresses = std::vector<std::string>;
	Addresses new_64s_one_56, new_56s_one_site;
	for (int i = 0; i < 4; ++i)
		new_64s_one_56.push_back(in_site(0, i));
	for (int i = 0; i < 8; ++i)
		new_56s_one_site.push_back(in_site(i, 0));
	const struct {
		const char *name;
		Attempt attempt;
		Addresses spend;     // all allowed, spending the budget
		std::string refused; // then refused: a fresh /64 whose wider network is spent
		std::string allowed; // and allowed: an address outside it
	} cases[] = {
		{"failed joins, one /64",
		 Attempt::FailedJoin,
		 {in_site(0, 0), in_site(0, 0)},
		 in_site(0, 0),
		 in_site(0, 1)},
		{"failed joins, a fresh /64 each", Attempt::FailedJoin, new_64s_one_56, in_site(0, 9), in_site(1, 0)},
		{"failed joins, a fresh /56 each", Attempt::FailedJoin, new_56s_one_site, in_site(9, 9),
		 "2001:db8:6::1"},
		{"logins, a fresh /64 each", Attempt::Login, new_64s_one_56, in_site(0, 9), in_site(1, 0)},
		{"logins, a fresh /56 each", Attempt::Login, new_56s_one_site, in_site(9, 9), "2001:db8:6::1"},
		{"failed logins, a fresh /56 each", Attempt::FailedLogin, new_56s_one_site, in_site(9, 9),
		 "2001:db8:6::1"},
		{"IPv4 neighbours stay apart", Attempt::FailedJoin, {"10.0.0.1", "10.0.0.1"}, "10.0.0.1", "10.0.0.2"},
	};
	for (const auto &c : cases) {
		// Only the budget under test is small, so that it alone is what refuses.
		TestServer server([&](duetcast::Config &config) {
			config.trusted_proxies = {"127.0.0.1"};
			auto [burst, per_second] =
				c.attempt == Attempt::FailedJoin
					? std::tie(config.join_fail_burst, config.join_fail_per_second)
				: c.attempt == Attempt::Login
					? std::tie(config.login_burst, config.login_per_second)
					: std::tie(config.login_fail_burst, config.login_fail_per_second);
			burst = 2;
			per_second = 0.0001;
		});
		const auto port = server.port();
		register_user(port, "alice");
		// Each failed join from an account of its own: the account's budget is not what stops it.
		int accounts = 0;
		const auto attempt = [&](const std::string &address) {
			switch (c.attempt) {
			case Attempt::FailedJoin: {
				const Account guesser = register_user(port, "guesser" + std::to_string(++accounts));
				return join_from(address, port, guesser, "ZZZZZZ").status;
			}
			case Attempt::Login:
				return from(address, port, "/api/login",
					    body({{"username", "alice"}, {"password", "correct horse"}}))
					.status;
			case Attempt::FailedLogin:
				break;
			}
			return from(address, port, "/api/login",
				    body({{"username", "alice"}, {"password", "wrong horse"}}))
				.status;
		};
		const unsigned allowed = c.attempt == Attempt::FailedJoin ? 404u
					 : c.attempt == Attempt::Login    ? 200u
									  : 401u;
		for (const auto &address : c.spend)
			EXPECT_EQ(attempt(address), allowed) << c.name << " from " << address;
		EXPECT_EQ(attempt(c.refused), 429u) << c.name << " from " << c.refused;
		EXPECT_EQ(attempt(c.allowed), allowed) << c.name << " from " << c.allowed;
	}
}

// Ceilings on the whole instance: what any number of sites together may do.
TEST(AddressLimits, FailedJoinsAndRegistrationsHaveInstanceCeilings)
{
	TestServer server([](duetcast::Config &config) {
		config.trusted_proxies = {"127.0.0.1"};
		config.join_fail_total_burst = 3;
		config.join_fail_total_per_second = 0.0001;
	});
	const auto port = server.port();
	const Account alice = register_user(port, "alice");
	const Account bob = register_user(port, "bob");
	const std::string code = create_room(port, alice).invite_code;
	for (const char *site : {"2001:db8:1::1", "2001:db8:2::1", "10.0.0.1"})
		EXPECT_EQ(join_from(site, port, bob, unused_code({code})).status, 404u) << site;
	const HttpReply stopped = join_from("2001:db8:3::1", port, bob, unused_code({code}));
	EXPECT_EQ(stopped.status, 429u) << "a fourth site";
	EXPECT_FALSE(stopped.headers.at("Retry-After").empty());
	EXPECT_EQ(join_from("198.51.100.9", port, bob, code).status, 429u)
		<< "while the ceiling is spent, a right code waits too";

	TestServer closed([](duetcast::Config &config) {
		config.trusted_proxies = {"127.0.0.1"};
		config.registration_total_burst = 2;
		config.registration_total_per_second = 0.0001;
	});
	const auto registration = [&](const char *site, const char *name) {
		return from(site, closed.port(), "/api/register",
			    body({{"username", name}, {"password", "correct horse"}}));
	};
	EXPECT_EQ(registration("2001:db8:1::1", "first").status, 200u);
	EXPECT_EQ(registration("2001:db8:2::1", "second").status, 200u);
	const HttpReply third = registration("10.0.0.3", "third");
	EXPECT_EQ(third.status, 429u);
	EXPECT_EQ(third.message(), "Serwer przyjmuje teraz zbyt wiele rejestracji — spróbuj ponownie później.");
	EXPECT_EQ(from("10.0.0.3", closed.port(), "/api/login",
		       body({{"username", "first"}, {"password", "correct horse"}}))
			  .status,
		  200u)
		<< "logins are not registrations";
}

TEST(LoginLimits, FailuresFromElsewhereDoNotLockTheOwnerOut)
{
	TestServer server([](duetcast::Config &c) {
		c.trusted_proxies = {"127.0.0.1"};
		c.login_fail_burst = 3;
		c.login_fail_per_second = 0.001;
	});
	const auto port = server.port();
	register_user(port, "alice");
	const std::string wrong = body({{"username", "alice"}, {"password", "wrong horse"}});
	const std::string right = body({{"username", "ALICE"}, {"password", "correct horse"}});
	for (int i = 0; i < 3; ++i)
		EXPECT_EQ(from("203.0.113.66", port, "/api/login", wrong).status, 401u);
	EXPECT_EQ(from("203.0.113.66", port, "/api/login", wrong).status, 429u);
	// Checked before the password: the guesser does not learn that a later guess was right.
	EXPECT_EQ(from("203.0.113.66", port, "/api/login", right).status, 429u);

	EXPECT_EQ(from("198.51.100.7", port, "/api/login", right).status, 200u);
	EXPECT_EQ(from("198.51.100.7", port, "/api/login", wrong).status, 401u);
	EXPECT_EQ(from("198.51.100.7", port, "/api/login", right).status, 200u);
}

TEST(LoginLimits, PasswordHashingHasABoundedPoolOfItsOwn)
{
	TestServer server([](duetcast::Config &c) {
		c.hash_strength = duetcast::HashStrength::Interactive;
		// One hash at a time and none waiting: what gets in is answered within the client's time-out
		// even on a busy machine, the rest is refused at once.
		c.hash_threads = 1;
		c.hash_queue = 0;
	});
	const auto port = server.port();
	const Account alice = register_user(port, "alice");
	const std::string attempt = body({{"username", "alice"}, {"password", "correct horse"}});
	std::vector<std::future<HttpReply>> logins;
	for (int i = 0; i < 12; ++i)
		logins.push_back(
			std::async(std::launch::async, [&] { return http(port, "POST", "/api/login", attempt); }));
	// Other calls are answered while the hasher is full.
	EXPECT_EQ(http(port, "GET", "/healthz").status, 200u);
	EXPECT_EQ(http(port, "POST", "/api/rooms", "{}", alice.token).status, 200u);
	std::map<unsigned, int> statuses;
	for (auto &login : logins) {
		const HttpReply reply = login.get();
		++statuses[reply.status];
		if (reply.status == 503)
			EXPECT_EQ(reply.headers.at("Retry-After"), "1");
	}
	EXPECT_GT(statuses[200], 0);
	EXPECT_GT(statuses[503], 0);
	EXPECT_EQ(statuses[200] + statuses[503], 12) << "no other answers, no time-outs";
}

// Registrations, which anyone may send in any number, take at most half the hashing places: a
// member logging in meanwhile always finds one.
TEST(LoginLimits, RegistrationsCannotTakeTheHashingPlacesOfLogins)
{
	TestServer server([](duetcast::Config &c) {
		c.hash_strength = duetcast::HashStrength::Interactive;
		c.hash_threads = 1;
		c.hash_queue = 1;
	});
	const auto port = server.port();
	register_user(port, "alice");
	std::atomic<bool> flooding{true};
	std::atomic<int> counter{0}, refused{0};
	std::vector<std::future<void>> flood;
	for (int t = 0; t < 4; ++t)
		flood.push_back(std::async(std::launch::async, [&] {
			while (flooding) {
				const std::string name = "flood" + std::to_string(++counter);
				if (http(port, "POST", "/api/register",
					 body({{"username", name}, {"password", "correct horse"}}))
					    .status == 503)
					++refused;
			}
		}));
	const std::string attempt = body({{"username", "alice"}, {"password", "correct horse"}});
	std::vector<unsigned> logins;
	for (int i = 0; i < 3; ++i)
		logins.push_back(http(port, "POST", "/api/login", attempt).status);
	flooding = false;
	for (auto &f : flood)
		f.get();
	EXPECT_EQ(logins, std::vector<unsigned>(3, 200u));
	EXPECT_GT(refused.load(), 0) << "the registrations filled their share";
}

TEST(Registration, ClosedOrByInviteOfAMember)
{
	TempDir dir;
	const auto db = dir.path() / "db.sqlite3";
	const auto mode = [](duetcast::Registration r) { return [r](duetcast::Config &c) { c.registration = r; }; };
	std::string alice_token;
	{
		TestServer open(mode(duetcast::Registration::Open), db);
		alice_token = register_user(open.port(), "alice").token;
		EXPECT_EQ(http(open.port(), "POST", "/api/invites", "", alice_token).status, 403u);
	}
	{
		TestServer closed(mode(duetcast::Registration::Closed), db);
		const HttpReply refused = http(closed.port(), "POST", "/api/register",
					       body({{"username", "bob"}, {"password", "correct horse"}}));
		EXPECT_EQ(refused.status, 403u);
		EXPECT_EQ(refused.message(), "Rejestracja nowych kont jest wyłączona.");
		EXPECT_EQ(login_user(closed.port(), "alice").username, "alice");
	}
	TestServer invite(mode(duetcast::Registration::Invite), db);
	const auto port = invite.port();
	const auto signup = [&](const char *name, const std::string &code) {
		boost::json::value request = {{"username", name}, {"password", "correct horse"}};
		if (!code.empty())
			request.as_object()["invite"] = code;
		return http(port, "POST", "/api/register", body(request)).status;
	};
	EXPECT_EQ(signup("bob", ""), 403u);
	const HttpReply minted = http(port, "POST", "/api/invites", "", alice_token);
	ASSERT_EQ(minted.status, 200u) << minted.body;
	const std::string code = str(minted.json, "invite");
	EXPECT_EQ(signup("alice", code), 409u) << "a taken name does not use the invite up";
	EXPECT_EQ(signup("bob", code), 200u);
	EXPECT_EQ(signup("carol", code), 403u) << "single use";
	EXPECT_EQ(signup("carol", "forged"), 403u);
}

TEST(CrossSite, PostsMustBeJsonAndNameTheConfiguredHost)
{
	TestServer server([](duetcast::Config &c) { c.public_host = "duet.example"; });
	const auto port = server.port();
	const std::string login = body({{"username", "nobody"}, {"password", "wrong horse"}});
	const struct {
		const char *name;
		const char *method;
		const char *path;
		std::map<std::string, std::string> headers;
		unsigned status;
	} cases[] = {
		{"form post",
		 "POST",
		 "/api/login",
		 {{"Host", "duet.example"}, {"Content-Type", "application/x-www-form-urlencoded"}},
		 415},
		{"plain text", "POST", "/api/login", {{"Host", "duet.example"}, {"Content-Type", "text/plain"}}, 415},
		{"no content type", "POST", "/api/login", {{"Host", "duet.example"}, {"Content-Type", ""}}, 415},
		{"JSON with charset",
		 "POST",
		 "/api/login",
		 {{"Host", "duet.example"}, {"Content-Type", "Application/JSON; charset=utf-8"}},
		 401},
		{"host with port, any case", "POST", "/api/login", {{"Host", "DUET.example:8443"}}, 401},
		{"another host", "POST", "/api/login", {{"Host", "evil.example"}}, 421},
		{"rebound to an address", "POST", "/api/login", {{"Host", "127.0.0.1"}}, 421},
		{"no host", "POST", "/api/login", {{"Host", ""}}, 421},
		{"signalling from another host", "GET", "/ws?token=x", {{"Host", "evil.example"}}, 421},
		{"health check by address", "GET", "/healthz", {{"Host", "127.0.0.1"}}, 200},
	};
	for (const auto &c : cases)
		EXPECT_EQ(http_with(port, c.method, c.path, c.method == std::string("POST") ? login : "", {}, c.headers)
				  .status,
			  c.status)
			<< c.name;
}

} // namespace
