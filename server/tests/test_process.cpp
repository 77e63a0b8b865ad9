// The duetcast-server executable itself: configuration sources, refusal to start, health,
// graceful SIGTERM and log lines free of secrets.
#include "coturn.hpp"
#include "flow.hpp"
#include "server_process.hpp"

#include <filesystem>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <thread>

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
		// Instances sharing a database but not a relay would sweep each other's live rooms.
		{{"--listen", "127.0.0.1:0", "--db", "postgresql://127.0.0.1:1/duetcast", "--ice-url",
		  "stun:127.0.0.1:3478"},
		 "needs --relay redis://"},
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

// A self-signed certificate for 127.0.0.1.
void make_certificate(const TempDir &dir, const std::string &cert, const std::string &key)
{
	ChildProcess openssl("openssl",
			     {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
			      "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1"},
			     (dir.path() / "openssl.log").string());
	ASSERT_EQ(openssl.wait_exit(), 0);
}

// curl's exit status fetching /healthz over HTTPS, trusting only `ca`.
int curl_healthz(const TempDir &dir, std::uint16_t port, const std::string &ca, std::vector<std::string> extra = {})
{
	std::vector<std::string> args{"-s", "--max-time", "5", "--cacert", ca, "-o", "/dev/null"};
	args.insert(args.end(), extra.begin(), extra.end());
	args.push_back("https://127.0.0.1:" + std::to_string(port) + "/healthz");
	ChildProcess curl("curl", args, (dir.path() / "curl.log").string());
	return curl.wait_exit();
}

TEST(Process, TlsRefusesOldVersionsAndReloadsItsCertificateOnSighup)
{
	TempDir dir;
	const auto cert = (dir.path() / "cert.pem").string();
	const auto key = (dir.path() / "key.pem").string();
	const auto first = (dir.path() / "first.pem").string();
	make_certificate(dir, cert, key);
	std::filesystem::copy_file(cert, first);

	ServerProcess process({"--listen", "127.0.0.1:0", "--db", (dir.path() / "db.sqlite3").string(), "--ice-url",
			       "stun:127.0.0.1:3478", "--tls-cert", cert, "--tls-key", key, "--tls-min-version",
			       "1.3"});
	const auto port = process.wait_listening();
	ASSERT_NE(port, 0) << process.log();
	EXPECT_EQ(curl_healthz(dir, port, first), 0);
	EXPECT_NE(curl_healthz(dir, port, first, {"--tlsv1.2", "--tls-max", "1.2"}), 0) << "TLS 1.2 below the minimum";

	// A renewed pair in place of the old, then SIGHUP: new connections get the new certificate.
	make_certificate(dir, cert, key);
	process.send_signal(SIGHUP);
	for (int i = 0; i < 100 && process.log().find("tls_reloaded") == std::string::npos; ++i)
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
	EXPECT_EQ(curl_healthz(dir, port, cert), 0);
	EXPECT_NE(curl_healthz(dir, port, first), 0);

	// A pair that does not load leaves the last good one serving.
	{
		std::ofstream broken(key, std::ios::trunc);
		broken << "not a key";
	}
	process.send_signal(SIGHUP);
	for (int i = 0; i < 100 && process.log().find("tls_reload_failed") == std::string::npos; ++i)
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
	EXPECT_NE(process.log().find("tls_reload_failed"), std::string::npos);
	EXPECT_EQ(curl_healthz(dir, port, cert), 0);
	EXPECT_EQ(process.terminate(), 0);
}

} // namespace
