// Bad input at the HTTP level: each gets a clear 4xx and the service keeps serving others.
#include "clients.hpp"
#include "flow.hpp"
#include "in_process_server.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <future>

using namespace duetcast::testing;

namespace {

unsigned status_of(const std::string &raw)
{
	// "HTTP/1.1 404 Not Found\r\n..."
	if (raw.size() < 12 || raw.rfind("HTTP/1.1 ", 0) != 0)
		return 0;
	return static_cast<unsigned>(std::stoi(raw.substr(9, 3)));
}

std::string json_part(const std::string &raw)
{
	const auto at = raw.find("\r\n\r\n");
	return at == std::string::npos ? std::string() : raw.substr(at + 4);
}

TEST(Robustness, MalformedRequestsGetClearAnswers)
{
	TestServer server;
	const auto port = server.port();
	const std::string big(70 * 1024, 'x');
	const struct {
		const char *name;
		std::string raw;
		unsigned status;
	} cases[] = {
		{"body over the limit",
		 "POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" +
			 big,
		 413},
		{"announced huge body", "POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Length: 999999999\r\n\r\n",
		 413},
		{"headers over the limit",
		 "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'h') + "\r\n\r\n", 431},
		{"not HTTP", "HELLO THERE\r\n\r\n", 400},
		{"absolute target", "GET http://evil/healthz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
		{"dot segments", "GET /api/../healthz HTTP/1.1\r\nHost: x\r\n\r\n", 404},
		{"encoded path", "POST /api/%6cogin HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 404},
		{"trailing slash", "POST /api/login/ HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 404},
		{"double slash", "GET //api/turn-credentials HTTP/1.1\r\nHost: x\r\n\r\n", 404},
		{"plain GET of the WebSocket path", "GET /ws HTTP/1.1\r\nHost: x\r\n\r\n", 426},
		{"unknown method", "BREW /api/login HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405},
		{"DELETE", "DELETE /api/rooms HTTP/1.1\r\nHost: x\r\n\r\n", 405},
	};
	for (const auto &c : cases) {
		// Asking the server to close afterwards ends each exchange at once.
		std::string request = c.raw;
		if (const auto host = request.find("Host: x\r\n"); host != std::string::npos)
			request.insert(host + 9, "Connection: close\r\n");
		const std::string raw = raw_exchange(port, request);
		EXPECT_EQ(status_of(raw), c.status) << c.name << ": " << raw.substr(0, 200);
		const auto json = boost::json::parse(json_part(raw));
		EXPECT_FALSE(str(json, "message").empty()) << c.name;
	}
	EXPECT_EQ(http(port, "GET", "/healthz").status, 200u);
}

TEST(Robustness, ASlowClientTimesOutWhileOthersAreServed)
{
	TestServer server([](duetcast::Config &c) { c.request_timeout_seconds = 2; });
	const auto port = server.port();
	const auto started = std::chrono::steady_clock::now();
	// Half a request, then silence.
	auto slow = std::async(std::launch::async, [port] {
		return raw_exchange(port, "POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Length: 50\r\n\r\n{\"user",
				    6000ms);
	});
	for (int i = 0; i < 5; ++i)
		EXPECT_EQ(http(port, "GET", "/healthz").status, 200u);
	register_user(port, "alice");
	const std::string raw = slow.get();
	EXPECT_EQ(status_of(raw), 408u) << raw;
	EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(Robustness, KeepAliveServesSeveralRequestsOnOneConnection)
{
	TestServer server;
	const std::string one = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
	const std::string last = "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
	const std::string raw = raw_exchange(server.port(), one + one + last);
	std::size_t answers = 0;
	for (auto at = raw.find("HTTP/1.1 200"); at != std::string::npos; at = raw.find("HTTP/1.1 200", at + 1))
		++answers;
	EXPECT_EQ(answers, 3u);
}

} // namespace
