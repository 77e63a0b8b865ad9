// rtc::WebSocket against a local Boost.Beast server: plain and TLS with a test CA, a server that
// closes, one that never answers and one that ignores the closing handshake.
#include "testca.hpp"
#include "testserver.hpp"

#include "rtc/websocket.hpp"
#include "websocket/websocketurl.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>

using namespace wstest;
using namespace std::chrono_literals;

namespace {

// Records what a socket reports and lets the test wait for it, with a time limit.
class Recorder {
public:
	// Hooks all four callbacks of the socket. Each handler only hands a small change to note(),
	// which applies it under the mutex, so a test sees counters and lists that belong together.
	explicit Recorder(rtc::WebSocket &ws)
	{
		ws.onOpen([this] { note([&] { ++opened; }); });
		ws.onClosed([this] { note([&] { ++closed; }); });
		ws.onError([this](std::string error) { note([&] { errors.push_back(std::move(error)); }); });
		ws.onMessage([this](rtc::message_variant message) {
			note([&] {
				if (std::holds_alternative<std::string>(message))
					texts.push_back(std::get<std::string>(message));
				else
					binaries.push_back(std::get<rtc::binary>(message));
				// Kept for messages only, so a test can tell how many threads delivered them and
				// whether its own thread was one of them.
				threads.insert(std::this_thread::get_id());
			});
		});
	}

	// Runs the predicate with the mutex held, so a predicate may read the fields directly but must
	// not lock the mutex itself. Returns false if the predicate still fails when the limit is
	// reached, which the tests turn into a failed assertion rather than a hang.
	template <typename Predicate> bool waitFor(Predicate predicate, std::chrono::milliseconds limit = 5s)
	{
		std::unique_lock<std::mutex> lock(mutex);
		return changed.wait_for(lock, limit, predicate);
	}

	std::mutex mutex;
	std::condition_variable changed;
	int opened = 0;
	int closed = 0;
	std::vector<std::string> errors;
	std::vector<std::string> texts;
	std::vector<rtc::binary> binaries;
	std::set<std::thread::id> threads;

private:
	template <typename Fn> void note(Fn fn)
	{
		// The change and the notification happen under the same mutex that waitFor() checks its
		// predicate with. A change can therefore not slip in between that check and the start of
		// the wait and go unnoticed.
		std::lock_guard<std::mutex> lock(mutex);
		fn();
		changed.notify_all();
	}
};

TEST(WebSocket, PlainEchoTextAndBinaryFromManyThreads)
{
	TestServer server(Behaviour::Echo);
	rtc::WebSocketConfiguration config;
	config.protocols = {"chat", "json"};
	rtc::WebSocket ws(config);
	Recorder recorder(ws);
	EXPECT_TRUE(ws.isClosed());
	// A socket that is not open refuses a message by returning false; it does not queue it for
	// later.
	EXPECT_FALSE(ws.send(std::string("too early")));

	ws.open(server.url());
	ASSERT_TRUE(recorder.waitFor([&] { return recorder.opened == 1; }));
	EXPECT_TRUE(ws.isOpen());
	EXPECT_EQ(ws.path(), "/path?x=1");
	EXPECT_EQ(ws.remoteAddress(), "127.0.0.1:" + std::to_string(server.port()));
	// The configured protocols travel in one header, in their configured order and joined by a
	// comma and a space.
	EXPECT_EQ(server.lastProtocolHeader(), "chat, json");

	constexpr int Threads = 4, PerThread = 50;
	std::vector<std::thread> senders;
	for (int t = 0; t < Threads; ++t)
		senders.emplace_back([&, t] {
			for (int i = 0; i < PerThread; ++i) {
				EXPECT_TRUE(ws.send(std::string("t") + std::to_string(t) + "-" + std::to_string(i)));
				// Thread t sends binaries of 1 to 50 bytes, each byte holding t. Sending both
				// kinds from four threads at once exercises send() being called concurrently.
				EXPECT_TRUE(ws.send(rtc::binary(size_t(i + 1), std::byte(t))));
			}
		});
	for (auto &sender : senders)
		sender.join();
	// 4 threads times 50 rounds makes 200 texts and 200 binaries. The comparison is exact, so a
	// surplus message that has already arrived makes the wait fail too.
	ASSERT_TRUE(recorder.waitFor([&] {
		return recorder.texts.size() == Threads * PerThread && recorder.binaries.size() == Threads * PerThread;
	}));
	{
		std::lock_guard<std::mutex> lock(recorder.mutex);
		// Texts run from "t0-0" to "t3-49" and are all different. With exactly 200 received, 200
		// distinct ones show that none was lost and replaced by a duplicate.
		EXPECT_EQ(std::set<std::string>(recorder.texts.begin(), recorder.texts.end()).size(),
			  size_t(Threads * PerThread));
		EXPECT_EQ(recorder.threads.size(), 1u); // one thread of the socket's own
		EXPECT_EQ(recorder.threads.count(std::this_thread::get_id()), 0u);
	}

	ws.close();
	ASSERT_TRUE(recorder.waitFor([&] { return recorder.closed == 1; }));
	EXPECT_TRUE(ws.isClosed());
	EXPECT_TRUE(recorder.errors.empty());
	EXPECT_FALSE(ws.send(std::string("too late")));
}

TEST(WebSocket, LargeMessageRoundTrip)
{
	TestServer server(Behaviour::Echo);
	rtc::WebSocket ws;
	Recorder recorder(ws);
	ws.open(server.url());
	ASSERT_TRUE(recorder.waitFor([&] { return recorder.opened == 1; }));
	// The bytes follow i * 7 modulo 256, so index 37 holds 259 - 256 = 3. Neighbouring bytes
	// differ, which makes a shifted or badly joined piece of the message show up in the
	// comparison.
	rtc::binary big(200000);
	for (size_t i = 0; i < big.size(); ++i)
		big[i] = std::byte(i * 7);
	ASSERT_TRUE(ws.send(big.data(), big.size()));
	ASSERT_TRUE(recorder.waitFor([&] { return recorder.binaries.size() == 1; }));
	EXPECT_EQ(recorder.binaries[0], big);
}

TEST(WebSocket, ExceptionsFromCallbacksAreCaughtOnTheSocketThread)
{
	TestServer server(Behaviour::Echo);
	rtc::WebSocket ws;
	std::mutex mutex;
	std::condition_variable changed;
	std::vector<std::string> texts;
	bool opened = false;
	// The flag is set and the waiter woken before the throw, so the test learns of the callback
	// even though it ends with an exception. The inner block releases the mutex first.
	ws.onOpen([&] {
		{
			std::lock_guard<std::mutex> lock(mutex);
			opened = true;
		}
		changed.notify_all();
		throw std::runtime_error("open");
	});
	// The two-handler form takes binary and text separately; no binary handler is needed here
	// because the test sends text only.
	ws.onMessage(nullptr, [&](std::string text) {
		{
			std::lock_guard<std::mutex> lock(mutex);
			texts.push_back(text);
		}
		changed.notify_all();
		if (text == "throw")
			throw std::runtime_error("message");
		// An int is not derived from std::exception, so this case needs a handler on the socket
		// thread that catches more than std::exception.
		if (text == "throw int")
			throw 7;
	});
	ws.open(server.url());
	std::unique_lock<std::mutex> lock(mutex);
	ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return opened; }));
	// The message callback takes this same mutex, so it must be free while the texts go out and
	// come back.
	lock.unlock();
	for (const char *text : {"throw", "throw int", "after"})
		ASSERT_TRUE(ws.send(std::string(text)));
	lock.lock();
	// The socket thread survived both throws and went on reading.
	EXPECT_TRUE(changed.wait_for(lock, 5s, [&] { return texts.size() == 3; }));
	EXPECT_TRUE(ws.isOpen());
}

TEST(WebSocket, TlsWithTestCa)
{
	TestCa ca("localhost");
	TestServer server(Behaviour::Echo, TlsFiles{ca.certFile(), ca.keyFile()});
	rtc::WebSocketConfiguration config;
	config.caCertificatePemFile = ca.caFile();
	rtc::WebSocket ws(config);
	Recorder recorder(ws);
	// The server certificate carries the DNS name "localhost" and no IP address, so the URL has to
	// use that name rather than the default 127.0.0.1.
	ws.open(server.url("localhost"));
	// Waiting for either outcome ends the test at once when the handshake is refused, and the next
	// line can then print the reported error.
	ASSERT_TRUE(recorder.waitFor([&] { return recorder.opened == 1 || recorder.closed == 1; }));
	ASSERT_EQ(recorder.opened, 1) << (recorder.errors.empty() ? "" : recorder.errors[0]);
	ws.send(std::string("secret"));
	ASSERT_TRUE(recorder.waitFor([&] { return recorder.texts.size() == 1; }));
	EXPECT_EQ(recorder.texts[0], "secret");
	ws.close();
	EXPECT_TRUE(recorder.waitFor([&] { return recorder.closed == 1; }));
}

// One combination of client settings and URL host, with the outcome it must have. The name becomes
// part of the test's name, so it has to be unique and made of characters GoogleTest accepts there.
struct TlsRefusal {
	const char *name;
	bool trustCa;
	const char *host;
	bool disableVerification;
	bool opens;
};

class WebSocketTls : public testing::TestWithParam<TlsRefusal> {};

TEST_P(WebSocketTls, VerifiesCertificateAndHostName)
{
	const auto &param = GetParam();
	TestCa ca("localhost");
	TestServer server(Behaviour::Echo, TlsFiles{ca.certFile(), ca.keyFile()});
	rtc::WebSocketConfiguration config;
	if (param.trustCa)
		config.caCertificatePemFile = ca.caFile();
	config.disableTlsVerification = param.disableVerification;
	rtc::WebSocket ws(config);
	Recorder recorder(ws);
	ws.open(server.url(param.host));
	ASSERT_TRUE(recorder.waitFor([&] { return recorder.opened == 1 || recorder.closed == 1; }));
	EXPECT_EQ(recorder.opened, param.opens ? 1 : 0);
	// A refused handshake must give exactly one error that mentions TLS, followed by the closed
	// callback; waiting for closed first makes sure the error has been recorded.
	if (!param.opens) {
		ASSERT_TRUE(recorder.waitFor([&] { return recorder.closed == 1; }));
		ASSERT_EQ(recorder.errors.size(), 1u);
		EXPECT_NE(recorder.errors[0].find("TLS"), std::string::npos) << recorder.errors[0];
	}
}

// UnknownCa uses the right host without trusting the CA. WrongHost trusts the CA but asks for an
// address the certificate does not name. VerificationOff has both problems at once and must still
// open.
INSTANTIATE_TEST_SUITE_P(Cases, WebSocketTls,
			 testing::Values(TlsRefusal{"UnknownCa", false, "localhost", false, false},
					 TlsRefusal{"WrongHost", true, "127.0.0.1", false, false},
					 TlsRefusal{"VerificationOff", false, "127.0.0.1", true, true}),
			 [](const auto &info) { return std::string(info.param.name); });

TEST(WebSocket, ServerThatClosesEndsTheSocket)
{
	TestServer server(Behaviour::CloseAfterOpen);
	rtc::WebSocket ws;
	Recorder recorder(ws);
	ws.open(server.url());
	// Waits for the end only. An orderly close by the server counts as a normal end, so opened
	// must have been reported before it and no error at all.
	ASSERT_TRUE(recorder.waitFor([&] { return recorder.closed == 1; }));
	EXPECT_EQ(recorder.opened, 1);
	EXPECT_TRUE(recorder.errors.empty());
	EXPECT_TRUE(ws.isClosed());
}

TEST(WebSocket, CloseWhileServerNeverAnswersDoesNotHang)
{
	TestServer server(Behaviour::NeverAnswer);
	rtc::WebSocket ws;
	Recorder recorder(ws);
	ws.open(server.url());
	// Polls for up to 200 * 5 ms = 1 s until the server has accepted the TCP connection, so that
	// close() arrives while the client is waiting for a handshake reply.
	for (int i = 0; i < 200 && server.connections() == 0; ++i)
		std::this_thread::sleep_for(5ms);
	ASSERT_EQ(server.connections(), 1);
	const auto start = std::chrono::steady_clock::now();
	ws.close();
	// close() itself must return promptly; the end of the connection is reported later through the
	// callback, for which the next line allows one second.
	EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
	ASSERT_TRUE(recorder.waitFor([&] { return recorder.closed == 1; }, 1s));
	EXPECT_EQ(recorder.opened, 0);
}

TEST(WebSocket, ConnectionTimeoutReportsErrorThenClosed)
{
	TestServer server(Behaviour::NeverAnswer);
	rtc::WebSocketConfiguration config;
	config.connectionTimeout = 300ms;
	rtc::WebSocket ws(config);
	Recorder recorder(ws);
	ws.open(server.url());
	// The limit of 3 s is ten times the configured 300 ms, which leaves room for a slow machine
	// while still proving that the setting is used.
	ASSERT_TRUE(recorder.waitFor([&] { return recorder.closed == 1; }, 3s));
	ASSERT_EQ(recorder.errors.size(), 1u);
	EXPECT_NE(recorder.errors[0].find("timed out"), std::string::npos);
}

TEST(WebSocket, CloseIgnoredByServerEndsAfterTimeLimit)
{
	TestServer server(Behaviour::IgnoreClose);
	rtc::WebSocket ws;
	Recorder recorder(ws);
	ws.open(server.url());
	ASSERT_TRUE(recorder.waitFor([&] { return recorder.opened == 1; }));
	ws.close();
	// The server reads the close frame as raw bytes and never replies, so the socket stays in
	// Closing until its own time limit ends it. The wait below expects that within 4 s.
	EXPECT_EQ(ws.readyState(), rtc::WebSocket::State::Closing);
	ASSERT_TRUE(recorder.waitFor([&] { return recorder.closed == 1; }, 4s));
}

TEST(WebSocket, RefusedConnectionReportsError)
{
	unsigned short port;
	{
		// Binds a free port and gives it up again at the end of the block, leaving a port number
		// on which this server no longer listens.
		TestServer gone(Behaviour::Echo);
		port = gone.port();
	}
	rtc::WebSocket ws;
	Recorder recorder(ws);
	ws.open("ws://127.0.0.1:" + std::to_string(port) + "/");
	ASSERT_TRUE(recorder.waitFor([&] { return recorder.closed == 1; }));
	EXPECT_EQ(recorder.errors.size(), 1u);
	EXPECT_EQ(recorder.opened, 0);
}

TEST(WebSocket, CallbacksMayCallBackIn)
{
	TestServer server(Behaviour::Echo);
	rtc::WebSocket ws;
	Recorder recorder(ws);
	// The callbacks form a chain: opening sends a text, its echo closes the socket, and the closed
	// handler ends the wait. Each step calls into the socket from one of its own callbacks.
	ws.onOpen([&] { ws.send(std::string("hello from onOpen")); });
	ws.onMessage([&](rtc::message_variant) { ws.close(); });
	ws.onClosed([&] {
		std::lock_guard<std::mutex> lock(recorder.mutex);
		// Stores 1 only if the state has already changed when the callback runs; a 0 would let the
		// wait below run into its limit.
		recorder.closed = int(ws.isClosed()); // asks the socket from inside its own callback
		recorder.changed.notify_all();
	});
	ws.open(server.url());
	ASSERT_TRUE(recorder.waitFor([&] { return recorder.closed == 1; }));
}

TEST(WebSocket, ReopenAfterClose)
{
	TestServer server(Behaviour::Echo);
	rtc::WebSocket ws;
	Recorder recorder(ws);
	for (int round = 1; round <= 2; ++round) {
		ws.open(server.url());
		// The first open() is still in use at this point, so a second one must throw and leave the
		// running attempt undisturbed.
		EXPECT_THROW(ws.open(server.url()), std::logic_error);
		// The recorder's counters add up over both rounds, so round 2 waits for a count of 2.
		ASSERT_TRUE(recorder.waitFor([&] { return recorder.opened == round; }));
		ws.close();
		ASSERT_TRUE(recorder.waitFor([&] { return recorder.closed == round; }));
	}
}

TEST(WebSocket, DestroyedWhileBusyStopsCallbacks)
{
	TestServer echo(Behaviour::Echo), silent(Behaviour::NeverAnswer);
	std::atomic<int> calls{0};
	// The echo server has the socket destroyed amid up to 100 messages of 1000 bytes; the silent
	// one has it destroyed in mid-handshake.
	for (const auto &url : {echo.url(), silent.url()}) {
		auto ws = std::make_unique<rtc::WebSocket>();
		// The callback uses the raw pointer because reset() empties the unique_ptr before it runs
		// the destructor, while the object itself still exists for a callback running at that
		// moment.
		ws->onOpen([&, raw = ws.get()] {
			for (int i = 0; i < 100; ++i)
				raw->send(std::string(1000, 'x'));
		});
		ws->onMessage([&](rtc::message_variant) { ++calls; });
		ws->open(url);
		std::this_thread::sleep_for(50ms);
		ws.reset(); // must neither hang nor call back afterwards
		const int seen = calls;
		std::this_thread::sleep_for(50ms);
		EXPECT_EQ(calls, seen);
	}
}

TEST(WebSocketUrl, ReadsTheFormsItShould)
{
	// The cases cover a scheme in capitals, default ports 80 and 443, a dropped fragment and user
	// part, and a query without a path, which gains a "/". The host header names the port only
	// when it is not the default, and keeps the IPv6 brackets that host loses.
	struct Case {
		const char *url;
		bool secure;
		const char *host, *service, *target, *hostHeader;
	} cases[] = {
		{"ws://example.org", false, "example.org", "80", "/", "example.org"},
		{"WSS://example.org/room?id=3#frag", true, "example.org", "443", "/room?id=3", "example.org"},
		{"ws://user:pw@127.0.0.1:8080/a", false, "127.0.0.1", "8080", "/a", "127.0.0.1:8080"},
		{"wss://[::1]:9443?q", true, "::1", "9443", "/?q", "[::1]:9443"},
	};
	for (const auto &c : cases) {
		auto url = rtc::impl::WebSocketUrl::Parse(c.url);
		EXPECT_EQ(url.secure, c.secure) << c.url;
		EXPECT_EQ(url.host, c.host) << c.url;
		EXPECT_EQ(url.service, c.service) << c.url;
		EXPECT_EQ(url.target, c.target) << c.url;
		EXPECT_EQ(url.hostHeader, c.hostHeader) << c.url;
	}
}

TEST(WebSocketUrl, RefusesWhatItCannotRead)
{
	rtc::WebSocket ws;
	// Covers missing or foreign schemes, empty hosts, an unclosed bracket, text after a bracket,
	// and ports that are not numbers from 1 to 65535. The exception comes from open() itself, and
	// the socket stays closed.
	for (const char *url : {"", "example.org", "http://example.org/", "ws://", "ws://:80/", "ws://[::1/",
				"ws://host:0/", "ws://host:65536/", "ws://host:12ab/", "ws://[::1]x/"})
		EXPECT_THROW(ws.open(url), std::invalid_argument) << url;
	EXPECT_TRUE(ws.isClosed());
}

} // namespace
