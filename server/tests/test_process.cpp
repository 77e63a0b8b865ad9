// The duetcast-server executable itself: configuration sources, refusal to start, health,
// graceful SIGTERM and log lines free of secrets.
#include "coturn.hpp"
#include "flow.hpp"
#include "server_process.hpp"

#include <filesystem>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <fstream>

using namespace duetcast::testing;

namespace {

TEST(Process, RefusesToStartWithoutAnIceServer)
{
	TempDir dir;
	const std::string db = (dir.path() / "db.sqlite3").string();
	const struct {
		std::vector<std::string> args;
		const char *why;
	} cases[] = {
		{{"--listen", "127.0.0.1:0", "--db", db}, "no ICE server configured"},
		{{"--listen", "127.0.0.1:0", "--db", db, "--ice-url", "turn:127.0.0.1:3478"}, "needs --turn-secret"},
		{{"--listen", "127.0.0.1:0", "--db", db, "--ice-url", "http://x"}, "must start with"},
		{{"--listen", "nonsense", "--db", db, "--ice-url", "stun:127.0.0.1:3478"}, "HOST:PORT"},
		{{"--bogus", "1"}, "unknown setting"},
	};
	for (const auto &c : cases) {
		ServerProcess process(c.args);
		EXPECT_EQ(process.wait_exit(), 2) << c.why;
		EXPECT_NE(process.log().find(c.why), std::string::npos) << process.log();
	}
}

TEST(Process, ServesFromFileEnvironmentAndFlagsThenStopsOnSigterm)
{
	TempDir dir;
	const std::string secret = "env-secret-0123456789";
	const std::string password = "pass-word-42";
	{
		std::ofstream file(dir.path() / "duetcast.conf");
		file << "# written by the test\nlisten = 127.0.0.1:1\nice-url = stun:127.0.0.1:3478\n"
			"ice-url = turn:127.0.0.1:3478\npassword-hash = min\n";
	}
	// The flag overrides the file's listen address; the secret comes from the environment.
	ServerProcess process({"--config", (dir.path() / "duetcast.conf").string(), "--listen", "127.0.0.1:0", "--db",
			       (dir.path() / "db.sqlite3").string()},
			      {"DUETCAST_TURN_SECRET=" + secret});
	const auto port = process.wait_listening();
	ASSERT_NE(port, 0) << process.log();
	EXPECT_EQ(http(port, "GET", "/healthz").status, 200u);

	const Account alice = register_user(port, "alice", password);
	const RoomTicket room = create_room(port, alice);
	const HttpReply turn = http(port, "GET", "/api/turn-credentials", "", alice.token);
	ASSERT_EQ(turn.json.at("ice_servers").as_array().size(), 2u) << turn.body;
	const std::string credential = str(turn.json.at("ice_servers").at(1), "credential");
	auto channel = joined_client(port, alice, room);

	EXPECT_EQ(process.terminate(), 0);
	EXPECT_EQ(channel->wait_closed(), "server shutting down");

	const std::string log = process.log();
	for (const std::string &secret_text : {secret, password, alice.token, room.room_token, credential})
		EXPECT_EQ(log.find(secret_text), std::string::npos) << "log holds a secret";
	std::istringstream lines(log);
	for (std::string line; std::getline(lines, line);) {
		boost::json::error_code ec;
		const auto value = boost::json::parse(line, ec);
		EXPECT_FALSE(ec) << "not a structured line: " << line;
		if (!ec)
			EXPECT_FALSE(str(value, "event").empty()) << line;
	}
}

} // namespace

namespace {

std::string read_file(const std::filesystem::path &path)
{
	std::ifstream in(path);
	return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(Process, ServesHttpsWithTheGivenCertificate)
{
	TempDir dir;
	const auto cert = (dir.path() / "cert.pem").string();
	const auto key = (dir.path() / "key.pem").string();
	ChildProcess openssl("openssl",
			     {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days",
			      "1", "-subj", "/CN=127.0.0.1"},
			     (dir.path() / "openssl.log").string());
	ASSERT_EQ(openssl.wait_exit(), 0);

	ServerProcess process({"--listen", "127.0.0.1:0", "--db", (dir.path() / "db.sqlite3").string(), "--ice-url",
			       "stun:127.0.0.1:3478", "--tls-cert", cert, "--tls-key", key});
	const auto port = process.wait_listening();
	ASSERT_NE(port, 0) << process.log();
	EXPECT_NE(process.log().find("\"tls\":\"on\""), std::string::npos);

	const auto out = dir.path() / "curl.out";
	ChildProcess curl("curl",
			  {"-s", "--max-time", "5", "--cacert", cert, "-o", out.string(), "-w", "%{http_code}",
			   "https://127.0.0.1:" + std::to_string(port) + "/healthz"},
			  (dir.path() / "curl.log").string());
	EXPECT_EQ(curl.wait_exit(), 0);
	EXPECT_EQ(read_file(dir.path() / "curl.log"), "200");
	EXPECT_EQ(read_file(out), R"({"status":"ok"})");

	// Plain HTTP on the TLS port gets nowhere, and the service carries on.
	EXPECT_EQ(http(port, "GET", "/healthz").status, 0u);
	EXPECT_EQ(process.terminate(), 0);
}

} // namespace
