// The small pieces with exact answers: configuration precedence, invite codes, TURN signatures,
// token buckets and password hashes.
#include "config.hpp"
#include "invite_code.hpp"
#include "password_hasher.hpp"
#include "rate_limiter.hpp"
#include "turn_credentials.hpp"

#include <gtest/gtest.h>

using namespace duetcast;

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

	EXPECT_THROW(load({"--listen", "127.0.0.1:99999"}), ConfigError);
	EXPECT_THROW(load({"--threads"}), ConfigError);
	EXPECT_THROW(load({"--login-rate", "-1"}), ConfigError);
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

} // namespace
