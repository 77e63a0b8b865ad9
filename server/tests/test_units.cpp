// The small pieces with exact answers: configuration precedence, invite codes, TURN signatures,
// token buckets and password hashes.
#include "address_budget.hpp"
#include "bounded_pool.hpp"
#include "client_address.hpp"
#include "config.hpp"
#include "connection_pool.hpp"
#include "connection_quota.hpp"
#include "in_process_server.hpp"
#include "invite_code.hpp"
#include "log_throttle.hpp"
#include "outbox_budget.hpp"
#include "password_hasher.hpp"
#include "rate_limiter.hpp"
#include "redacted.hpp"
#include "redis_connection.hpp"
#include "turn_credentials.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <sstream>

using namespace duetcast;
using duetcast::testing::TempDir;

namespace {

Config load(std::vector<const char *> args, std::map<std::string, std::string> env = {})
{
	args.insert(args.begin(), "duetcast-server");
	return ConfigLoader::load(static_cast<int>(args.size()), args.data(), env);
}

TEST(Config, DefaultsEnvironmentAndFlagsInThatOrder)
{
	const Config defaults = load({});
	EXPECT_EQ(defaults.listen_host, "127.0.0.1");
	EXPECT_EQ(defaults.listen_port, 8080);
	EXPECT_NE(defaults.problem(), "") << "no ICE server is no runnable default";

	const Config from_env = load({}, {{"DUETCAST_ICE_URL", "stun:a:1, turn:b:2"}, {"DUETCAST_TURN_SECRET", "s"}});
	EXPECT_EQ(from_env.ice_urls, (std::vector<std::string>{"stun:a:1", "turn:b:2"}));
	EXPECT_EQ(from_env.problem(), "");

	const Config flags =
		load({"--ice-url", "stun:c:3", "--ice-url=stun:d:4", "--listen", "[::1]:9000", "--db", "x.db"},
		     {{"DUETCAST_ICE_URL", "stun:a:1"}, {"DUETCAST_LISTEN", "0.0.0.0:1"}});
	EXPECT_EQ(flags.ice_urls, (std::vector<std::string>{"stun:c:3", "stun:d:4"}));
	EXPECT_EQ(flags.listen_host, "::1");
	EXPECT_EQ(flags.listen_port, 9000);
	EXPECT_EQ(flags.db_path, "x.db");

	// The guest page's folder: none (the installed one), the environment's, a flag's.
	EXPECT_EQ(defaults.page_dir, "");
	EXPECT_EQ(load({}, {{"DUETCAST_PAGE_DIR", "/srv/page"}}).page_dir, "/srv/page");
	EXPECT_EQ(load({"--page-dir", "/opt/page"}, {{"DUETCAST_PAGE_DIR", "/srv/page"}}).page_dir, "/opt/page");

	EXPECT_THROW(load({"--listen", "127.0.0.1:99999"}), ConfigError);
	EXPECT_THROW(load({"--threads"}), ConfigError);
	EXPECT_THROW(load({"--login-rate", "-1"}), ConfigError);
}

// What every setting must keep: its name, its default as typed, a value it takes and values it
// refuses (its bounds).
struct SettingCase {
	std::string name;
	std::string fallback;
	std::string accepted;
	std::vector<std::string> refused;
};

// An integer setting: the top of its range is taken, one past either end and a word are refused.
SettingCase bounded(const std::string &name, const std::string &fallback, long long min, long long max)
{
	return {name, fallback, std::to_string(max), {std::to_string(min - 1), std::to_string(max + 1), "many"}};
}

// A rate per second: above zero.
SettingCase per_second(const std::string &name, const std::string &fallback)
{
	return {name, fallback, "0.25", {"0", "-1", "fast"}};
}

const std::vector<SettingCase> &setting_cases()
{
	constexpr long long year = 365LL * 86400, many = 1000000;
	static const std::vector<SettingCase> cases = {
		{"listen", "127.0.0.1:8080", "[::1]:9000", {"nonsense", "127.0.0.1:99999", ":80"}},
		{"db", "duetcast.sqlite3", "/srv/duetcast/db.sqlite3", {}},
		{"relay", "", "redis://127.0.0.1:6379", {}},
		{"ice-url", "", "stun:a:1,turn:b:2", {}},
		{"turn-secret", "", "s3cret", {}},
		{"tls-cert", "", "/etc/ssl/cert.pem", {}},
		{"tls-key", "", "/etc/ssl/key.pem", {}},
		bounded("threads", "1", 1, 64),
		{"page-dir", "", "/srv/page", {}},
		{"password-hash", "interactive", "moderate", {"max", "Interactive"}},
		bounded("access-token-ttl", "43200", 1, year),
		bounded("ws-token-ttl", "60", 1, 3600),
		bounded("turn-ttl", "3600", 1, 7 * 86400),
		bounded("room-idle-ttl", "86400", 1, year),
		bounded("sweep-interval", "60", 1, 86400),
		bounded("login-burst", "10", 1, many),
		per_second("login-rate", "0.2"),
		bounded("login-fail-burst", "10", 1, many),
		per_second("login-fail-rate", "0.0333333"),
		bounded("hash-threads", "2", 1, 64),
		bounded("hash-queue", "16", 0, 100000),
		bounded("store-threads", "4", 1, 256),
		bounded("store-queue", "1024", 0, 100000),
		bounded("db-timeout", "10", 1, 3600),
		bounded("room-burst", "20", 1, many),
		per_second("room-rate", "0.1"),
		bounded("join-fail-burst", "10", 1, many),
		per_second("join-fail-rate", "0.0166667"),
		bounded("join-fail-total-burst", "100", 1, many),
		per_second("join-fail-total-rate", "0.2"),
		bounded("credential-burst", "30", 1, many),
		per_second("credential-rate", "0.5"),
		bounded("max-rooms-per-user", "20", 1, many),
		bounded("invite-code-ttl", "86400", 1, year),
		{"registration", "open", "invite", {"maybe"}},
		bounded("registration-invite-ttl", "604800", 1, year),
		bounded("registration-total-burst", "50", 1, many),
		per_second("registration-total-rate", "0.1"),
		{"trusted-proxy", "", "10.0.0.0/8,::1", {}},
		{"client-address-header", "X-Forwarded-For", "X-Real-IP", {}},
		{"public-host", "", "duet.example", {}},
		bounded("ws-burst", "200", 1, many),
		per_second("ws-rate", "50"),
		bounded("ws-outbox-bytes", "1048576", 1024, 1LL << 30),
		bounded("ws-outbox-total-bytes", "67108864", 1024, 1LL << 40),
		bounded("max-ws-per-user", "4", 1, many),
		bounded("max-ws-per-address", "64", 1, many),
		bounded("max-connections", "20000", 1, 10 * many),
		bounded("max-connections-per-address", "128", 1, 10 * many),
		bounded("idle-timeout", "10", 1, 3600),
		bounded("ws-join-timeout", "5", 1, 3600),
		bounded("request-timeout", "30", 1, 3600),
		{"tls-min-version", "1.2", "1.3", {"1.0", "1.4"}},
	};
	return cases;
}

// The three places a value comes from, each loading a fresh configuration that holds it.
enum class Source { Flag, File, Environment };

Config load_from(Source source, const Setting &setting, const std::string &value)
{
	switch (source) {
	case Source::Flag:
		return load({("--" + setting.name).c_str(), value.c_str()});
	case Source::Environment:
		return load({}, {{setting.environment(), value}});
	case Source::File:
		break;
	}
	TempDir dir;
	const std::string path = (dir.path() / "duetcast.conf").string();
	std::ofstream(path) << "# a comment\n" << setting.name << " = " << value << "\n";
	return load({"--config", path.c_str()});
}

TEST(Config, EverySettingIsReadFromFlagFileAndEnvironmentWithinItsBounds)
{
	std::set<std::string> expected, listed;
	for (const auto &c : setting_cases())
		expected.insert(c.name);
	for (const auto &setting : ConfigLoader::settings())
		listed.insert(setting.name);
	EXPECT_EQ(listed, expected) << "a setting was added, renamed or dropped";

	const Config defaults;
	for (const auto &c : setting_cases()) {
		const auto &all = ConfigLoader::settings();
		const auto it =
			std::find_if(all.begin(), all.end(), [&](const Setting &s) { return s.name == c.name; });
		if (it == all.end())
			continue;
		const Setting &setting = *it;
		EXPECT_EQ(setting.show(defaults), c.fallback) << c.name << "'s default";
		EXPECT_EQ(setting.show(load({})), c.fallback) << c.name << "'s default after loading nothing";
		EXPECT_NE(c.accepted, c.fallback) << c.name;
		for (const Source source : {Source::Flag, Source::File, Source::Environment}) {
			const std::string where = c.name + " from source " + std::to_string(static_cast<int>(source));
			try {
				const Config config = load_from(source, setting, c.accepted);
				EXPECT_EQ(setting.show(config), c.accepted) << where;
				// Each setting has a field of its own: none of the others moved.
				for (const auto &other : all)
					if (other.name != setting.name)
						EXPECT_EQ(other.show(config), other.show(defaults))
							<< where << " moved " << other.name;
			} catch (const ConfigError &e) {
				ADD_FAILURE() << where << " refused " << c.accepted << ": " << e.what();
			}
			for (const auto &bad : c.refused) {
				try {
					load_from(source, setting, bad);
					ADD_FAILURE() << where << " took " << bad;
				} catch (const ConfigError &e) {
					EXPECT_NE(std::string(e.what()).find(c.name), std::string::npos)
						<< "the error names the setting: " << e.what();
				}
			}
		}
	}
}

// Lines of `path` from the one starting with `from` up to the next starting with `to`.
std::string section(const std::filesystem::path &path, const std::string &from, const std::string &to)
{
	std::ifstream in(path);
	EXPECT_TRUE(in) << path;
	std::string out, line;
	bool inside = false;
	while (std::getline(in, line)) {
		if (inside && line.rfind(to, 0) == 0)
			break;
		inside = inside || line.rfind(from, 0) == 0;
		if (inside)
			out += line + "\n";
	}
	return out;
}

TEST(Config, UsageManualPageAndReadmeListEverySetting)
{
	const std::filesystem::path source = DUETCAST_SOURCE_DIR;
	const std::string usage = ConfigLoader::usage();
	// The manual page names settings in bold (.B, .BR) within its CONFIGURATION section.
	std::set<std::string> in_manual;
	{
		std::istringstream lines(
			section(source / "packaging/duetcast-server/duetcast-server.8", ".SH CONFIGURATION", ".SH"));
		const std::regex word("[a-z0-9][a-z0-9-]*");
		for (std::string line; std::getline(lines, line);)
			if (line.rfind(".B ", 0) == 0 || line.rfind(".BR ", 0) == 0)
				for (std::sregex_iterator w(line.begin() + 3, line.end(), word), end; w != end; ++w)
					in_manual.insert(w->str());
	}
	// The README's table: the first cell of each row, settings separated by commas.
	std::set<std::string> in_readme;
	{
		std::istringstream lines(section(source / "server/README.md", "| key |", "## "));
		std::string line;
		std::getline(lines, line); // | key | default | meaning |
		std::getline(lines, line); // |---|---|---|
		while (std::getline(lines, line) && line.rfind("|", 0) == 0) {
			std::istringstream keys(line.substr(1, line.find('|', 1) - 1));
			for (std::string key; std::getline(keys, key, ',');) {
				key.erase(0, key.find_first_not_of(' '));
				key.erase(key.find_last_not_of(' ') + 1);
				in_readme.insert(key);
			}
		}
	}
	std::set<std::string> names;
	for (const auto &setting : ConfigLoader::settings()) {
		names.insert(setting.name);
		EXPECT_NE(usage.find("--" + setting.name + " "), std::string::npos) << setting.name;
		EXPECT_NE(usage.find(setting.environment() + ";"), std::string::npos) << setting.name;
		EXPECT_NE(usage.find(setting.help), std::string::npos) << setting.name;
		EXPECT_TRUE(in_manual.count(setting.name)) << setting.name << " is missing from duetcast-server(8)";
	}
	EXPECT_EQ(in_readme, names) << "the README's table of settings";
}

TEST(InviteCode, NormalisesWhatUsersType)
{
	const struct {
		const char *typed;
		const char *expected; // nullptr: refused
	} cases[] = {
		{"ab3def", "AB3DEF"}, {"  XYZ234\n", "XYZ234"}, {"ABCDE", nullptr},  {"ABCDEFG", nullptr},
		{"ABCDE0", nullptr},  {"ABCDEO", nullptr},      {"ABCDE1", nullptr}, {"abcdei", nullptr},
		{"abcdel", nullptr},  {"AB DEF", nullptr},      {"", nullptr},
	};
	for (const auto &c : cases) {
		const auto code = InviteCode::normalise(c.typed);
		if (c.expected)
			EXPECT_EQ(code.value_or("<refused>"), c.expected) << c.typed;
		else
			EXPECT_FALSE(code) << c.typed;
	}
	for (int i = 0; i < 200; ++i)
		EXPECT_TRUE(InviteCode::normalise(InviteCode::generate()));
}

TEST(TurnCredentials, MatchCoturnsRestFormula)
{
	// base64(HMAC-SHA1("probe-secret-0123456789", "1700000000:alice")), computed independently.
	EXPECT_EQ(TurnCredentials::sign("probe-secret-0123456789", "1700000000:alice"), "xFotQcXWKVoivf4q/GpL4hcKIs4=");
	const TurnCredential c = TurnCredentials("probe-secret-0123456789", 600).issue("alice", 1699999400);
	EXPECT_EQ(c.username, "1700000000:alice");
	EXPECT_EQ(c.credential, "xFotQcXWKVoivf4q/GpL4hcKIs4=");
}

TEST(TokenBucket, AllowsABurstThenTheSteadyRate)
{
	const auto t0 = std::chrono::steady_clock::now();
	TokenBucket bucket(3, 2.0, t0);
	EXPECT_TRUE(bucket.take(t0));
	EXPECT_TRUE(bucket.take(t0));
	EXPECT_TRUE(bucket.take(t0));
	EXPECT_FALSE(bucket.take(t0));
	EXPECT_NEAR(bucket.wait_seconds(), 0.5, 1e-9);
	EXPECT_TRUE(bucket.take(t0 + std::chrono::milliseconds(500)));
	EXPECT_FALSE(bucket.take(t0 + std::chrono::milliseconds(600)));
	EXPECT_TRUE(bucket.full(t0 + std::chrono::seconds(10)));
}

TEST(PasswordHasher, Argon2idHashesVerifyAcrossStrengths)
{
	const PasswordHasher cheap(HashStrength::Min);
	const PasswordHasher normal(HashStrength::Interactive);
	const std::string stored = cheap.hash("correct horse");
	EXPECT_EQ(stored.rfind("$argon2id$", 0), 0u);
	EXPECT_EQ(stored.find("correct horse"), std::string::npos);
	EXPECT_TRUE(normal.verify(stored, "correct horse"));
	EXPECT_FALSE(normal.verify(stored, "correct horsE"));
	EXPECT_NE(cheap.hash("correct horse"), stored) << "salted";
}

TEST(Config, AbuseLimitsAreSettings)
{
	const Config c = load({"--registration", "invite", "--trusted-proxy", "10.0.0.0/8", "--trusted-proxy=::1",
			       "--max-ws-per-user", "3", "--join-fail-rate", "0.5", "--tls-min-version", "1.3"},
			      {{"DUETCAST_PUBLIC_HOST", "duet.example"}});
	EXPECT_EQ(c.registration, Registration::Invite);
	EXPECT_EQ(c.trusted_proxies, (std::vector<std::string>{"10.0.0.0/8", "::1"}));
	EXPECT_EQ(c.max_ws_per_user, 3u);
	EXPECT_EQ(c.join_fail_per_second, 0.5);
	EXPECT_EQ(c.tls_min_version, "1.3");
	EXPECT_EQ(c.public_host, "duet.example");
	EXPECT_THROW(load({"--registration", "maybe"}), ConfigError);
	EXPECT_THROW(load({"--tls-min-version", "1.0"}), ConfigError);
	EXPECT_THROW(ClientAddress({"10.0.0.0/33"}), ConfigError);
	EXPECT_THROW(ClientAddress({"proxy.example"}), ConfigError);
}

TEST(ClientAddress, TrustedProxiesAndGroups)
{
	const ClientAddress resolver({"10.0.0.0/8", "fd00::1"});
	const struct {
		const char *peer;
		const char *header;
		const char *client;
	} cases[] = {
		{"203.0.113.5", "198.51.100.1", "203.0.113.5"}, // not a proxy: header ignored
		{"10.1.2.3", "198.51.100.1", "198.51.100.1"},
		{"10.1.2.3", "", "10.1.2.3"},
		{"10.1.2.3", "1.1.1.1, 198.51.100.1, 10.9.9.9", "198.51.100.1"}, // through two proxies
		{"fd00::1", "2001:db8::7", "2001:db8::7"},
		{"::ffff:10.1.2.3", "198.51.100.1", "198.51.100.1"},
		{"10.1.2.3", "garbage", "10.1.2.3"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(resolver.resolve(c.peer, c.header), c.client) << c.peer << " / " << c.header;

	EXPECT_EQ(ClientAddress::group("198.51.100.1"), "198.51.100.1");
	EXPECT_EQ(ClientAddress::group("::ffff:198.51.100.1"), "198.51.100.1");
	EXPECT_EQ(ClientAddress::group("2001:db8:1:2:3:4:5:6"), "2001:db8:1:2::/64");
	EXPECT_EQ(ClientAddress::group("2001:db8:1:2::9"), ClientAddress::group("2001:db8:1:2:ffff::1"));
	// The networks rate limits charge: the /64 first, then the /56 and the /48 it lies in.
	EXPECT_EQ(ClientAddress::networks("2001:db8:1:2a3:3:4:5:6"),
		  (std::vector<std::string>{"2001:db8:1:2a3::/64", "2001:db8:1:200::/56", "2001:db8:1::/48"}));
	EXPECT_EQ(ClientAddress::networks("::ffff:198.51.100.1"), (std::vector<std::string>{"198.51.100.1"}));
}

TEST(BoundedPool, RefusesWorkBeyondThreadsPlusQueue)
{
	BoundedPool pool(1, 1);
	std::promise<void> release;
	auto gate = release.get_future().share();
	std::atomic<int> ran{0};
	const auto blocked = [&ran, gate] {
		gate.wait();
		++ran;
	};
	EXPECT_TRUE(pool.try_post(blocked));  // running
	EXPECT_TRUE(pool.try_post(blocked));  // waiting
	EXPECT_FALSE(pool.try_post(blocked)); // refused
	release.set_value();
	pool.join();
	EXPECT_EQ(ran, 2);

	// Two of four places kept for reserved work: common work stops at two, reserved work gets the rest.
	BoundedPool shared(1, 3, 2);
	std::promise<void> open;
	auto later = open.get_future().share();
	const auto held = [later] { later.wait(); };
	EXPECT_TRUE(shared.try_post(held));
	EXPECT_TRUE(shared.try_post(held));
	EXPECT_FALSE(shared.try_post(held)) << "common work beyond its share";
	EXPECT_TRUE(shared.try_post(held, BoundedPool::Share::Reserved));
	EXPECT_TRUE(shared.try_post(held, BoundedPool::Share::Reserved));
	EXPECT_FALSE(shared.try_post(held, BoundedPool::Share::Reserved)) << "all four places taken";
	open.set_value();
	shared.join();
}

TEST(LogThrottle, OneLineAnIntervalCountingTheOthers)
{
	using namespace std::chrono_literals;
	LogThrottle throttle(1s);
	const auto start = std::chrono::steady_clock::now();
	std::size_t suppressed = 99;
	EXPECT_TRUE(throttle.due(suppressed, start));
	EXPECT_EQ(suppressed, 0u);
	for (int i = 0; i < 500; ++i)
		EXPECT_FALSE(throttle.due(suppressed, start + 999ms));
	EXPECT_TRUE(throttle.due(suppressed, start + 1s));
	EXPECT_EQ(suppressed, 500u);
	EXPECT_TRUE(throttle.due(suppressed, start + 3s));
	EXPECT_EQ(suppressed, 0u);
}

TEST(ConnectionQuota, PlacesComeBackWithTheirTickets)
{
	ConnectionQuota quota(2);
	auto a = quota.try_acquire("alice"), b = quota.try_acquire("alice");
	EXPECT_TRUE(a && b);
	EXPECT_FALSE(quota.try_acquire("alice"));
	EXPECT_TRUE(quota.try_acquire("bob"));
	a.reset();
	EXPECT_EQ(quota.held("alice"), 1u);
	EXPECT_TRUE(quota.try_acquire("alice"));
}

TEST(OutboxBudget, OverTheBudgetTheLargestQueueGoesOnce)
{
	// Queues a, b and c under a budget of 100 bytes. An operation adds bytes to a queue (positive),
	// counts bytes written out (negative) or lets the queue go (0).
	struct Op {
		char queue;
		int bytes;
		bool kept = true; // what add() answers
	};
	const struct {
		const char *name;
		std::vector<Op> ops;
		std::string dropped; // the queues whose drop was called, in order
		std::size_t total;
	} cases[] = {
		{"under the budget nothing goes", {{'a', 40}, {'b', 50}, {'c', 10}}, "", 100},
		{"the largest other queue goes", {{'a', 80}, {'c', 5}, {'b', 30}}, "a", 35},
		{"the queue that went over is itself the largest", {{'a', 30}, {'c', 5}, {'b', 80, false}}, "", 35},
		{"written bytes come back", {{'a', 80}, {'a', -80}, {'b', 90}}, "", 90},
		{"a queue that went counts no more and goes once",
		 {{'a', 80}, {'b', 30}, {'a', 500}, {'a', -80}, {'b', 60}},
		 "a",
		 90},
		{"a queue that left gives its bytes back", {{'a', 80}, {'a', 0}, {'b', 90}}, "", 90},
		{"one huge message ends its own queue only", {{'a', 45}, {'b', 45}, {'c', 200, false}}, "", 90},
	};
	for (const auto &c : cases) {
		auto budget = std::make_shared<OutboxBudget>(100);
		std::string dropped;
		std::map<char, std::unique_ptr<OutboxBudget::Place>> places;
		for (char q : {'a', 'b', 'c'})
			places[q] = OutboxBudget::enroll(budget, [&dropped, q] { dropped += q; });
		for (const auto &op : c.ops) {
			if (op.bytes > 0)
				EXPECT_EQ(places[op.queue]->add(static_cast<std::size_t>(op.bytes)), op.kept) << c.name;
			else if (op.bytes < 0)
				places[op.queue]->remove(static_cast<std::size_t>(-op.bytes));
			else
				places[op.queue].reset();
		}
		EXPECT_EQ(dropped, c.dropped) << c.name;
		EXPECT_EQ(budget->total(), c.total) << c.name;
	}
}

// Stands for a connection to a server; the tests decide when it dies.
struct FakeConnection {
	int id = 0;
	bool hung_up = false; // the server closed it while it lay idle
	bool broken = false;  // an I/O error (a time-out) during a call
	bool alive() const { return !hung_up && !broken; }
	bool healthy() const { return !broken; }
};

TEST(ConnectionPool, ADeadIdleConnectionIsReplacedBeforeUseAndASentCallNeverRepeated)
{
	int opened = 0;
	ConnectionPool<FakeConnection> pool([&] {
		auto conn = std::make_unique<FakeConnection>();
		conn->id = ++opened;
		return conn;
	});
	FakeConnection *idle = nullptr;
	pool.with([&](FakeConnection &c) { return idle = &c; });
	EXPECT_EQ(pool.with([](FakeConnection &c) { return c.id; }), 1) << "kept and reused";

	idle->hung_up = true;
	int runs = 0;
	EXPECT_EQ(pool.with([&](FakeConnection &c) { return ++runs, c.id; }), 2);
	EXPECT_EQ(runs, 1);

	// The call reached the server, then timed out: it may have been done, so it is not done again.
	runs = 0;
	EXPECT_THROW(pool.with([&](FakeConnection &c) -> int {
		++runs;
		c.broken = true;
		throw std::runtime_error("timed out");
	}),
		     std::runtime_error);
	EXPECT_EQ(runs, 1);
	EXPECT_EQ(pool.with([](FakeConnection &c) { return c.id; }), 3) << "the broken one was not kept";
}

TEST(Addresses, PasswordsAreRedactedWhereverTheyStand)
{
	const struct {
		const char *address, *shown;
	} cases[] = {
		{"postgresql://duet:s3cret@db.example:5432/duetcast", "postgresql://duet:***@db.example:5432/duetcast"},
		{"postgresql://duet:p@ss@db/x?sslmode=require", "postgresql://duet:***@db/x?sslmode=require"},
		{"postgresql://duet@db/x?password=s3cret&sslmode=require",
		 "postgresql://duet@db/x?password=***&sslmode=require"},
		{"host=db user=duet password='s3 cret' dbname=x", "host=db user=duet password=*** dbname=x"},
		{"host=db PASSWORD = s3cret", "host=db PASSWORD = ***"},
		{"redis://:s3cret@127.0.0.1:6379/2", "redis://:***@127.0.0.1:6379/2"},
		// Characters that end a URL's authority, unencoded in the password.
		{"postgresql://duet:pa?ss@db/x", "postgresql://duet:***@db/x"},
		{"postgresql://duet:pa#ss@db:5432/x", "postgresql://duet:***@db:5432/x"},
		{"postgresql://duet:a/b@db/x?sslmode=require", "postgresql://duet:***@db/x?sslmode=require"},
		{"redis://:s?e#c/r@t@cache:6379/1", "redis://:***@cache:6379/1"},
		{"redis://user:#@cache", "redis://user:***@cache"},
		{"postgresql://duet:x@db/x?application_name=a@b", "postgresql://duet:***@b"},
		{"postgresql://db:5432/x?password=s3cret", "postgresql://db:5432/x?password=***"},
		{"redis://127.0.0.1:6379", "redis://127.0.0.1:6379"},
		{"postgresql://duet@db/x", "postgresql://duet@db/x"},
		{"/var/lib/duetcast/duetcast.sqlite3", "/var/lib/duetcast/duetcast.sqlite3"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(redacted(c.address), c.shown) << c.address;
}

TEST(Addresses, RedisUrlsAreReadOrRefused)
{
	const RedisAddress full = RedisAddress::parse("redis://user:p%40ss@cache.example:6380/3");
	EXPECT_EQ(full.host, "cache.example");
	EXPECT_EQ(full.port, 6380);
	EXPECT_EQ(full.username, "user");
	EXPECT_EQ(full.password, "p@ss");
	EXPECT_EQ(full.database, 3);
	const RedisAddress bare = RedisAddress::parse("redis://[::1]");
	EXPECT_EQ(bare.host, "::1");
	EXPECT_EQ(bare.port, 6379);
	EXPECT_TRUE(bare.password.empty());
	EXPECT_EQ(RedisAddress::parse("redis://:pw@h:1").password, "pw");
	for (const char *bad : {"http://h:1", "redis://", "redis://h:port", "redis://h:1/db", "redis://h:99999"})
		EXPECT_THROW(RedisAddress::parse(bad), std::runtime_error) << bad;
}

TEST(Config, TheRelayMustBeARedisUrl)
{
	EXPECT_TRUE(load({"--relay", "redis://127.0.0.1:6379"}).problem().find("--relay") == std::string::npos);
	Config config = load({"--relay", "http://127.0.0.1", "--ice-url", "stun:h:1"});
	EXPECT_EQ(config.problem(), "--relay must be a redis:// URL");
	EXPECT_TRUE(load({"--db", "postgresql://h/x"}).uses_postgresql());
	EXPECT_FALSE(load({"--db", "postgresql.sqlite3"}).uses_postgresql());
}

} // namespace
