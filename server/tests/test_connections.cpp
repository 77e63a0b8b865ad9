// Connections that cost the service more than they should: clients that stop reading, that open
// many sockets, that never join, that send huge frames; and the failures behind them: SQLite
// errors, running out of descriptors, database files others could read.
#include "clients.hpp"
#include "flow.hpp"
#include "in_process_server.hpp"
#include "server_process.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <thread>

using namespace duetcast::testing;
namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

namespace {

// Two registered users who are both members of one room. Members are initialised in declaration
// order, so the accounts must stay above the tickets, and `alice_ticket` above `bob_ticket`, whose
// initialiser reads Alice's invite code.
struct Pair {
	Account alice, bob;
	RoomTicket alice_ticket, bob_ticket;

	// A test that needs a second pair on the same server passes other user names for it.
	explicit Pair(std::uint16_t port, const std::string &first = "alice", const std::string &second = "bob")
	    : alice(register_user(port, first)), bob(register_user(port, second)),
	      alice_ticket(create_room(port, alice)), bob_ticket(join_room(port, bob, alice_ticket.invite_code))
	{
	}
};

// A signalling client that joins and then never reads again, with a small receive buffer so the
// server's queue is what fills.
class DeafClient {
public:
	DeafClient(std::uint16_t port, const Account &who, const RoomTicket &ticket)
	{
		auto &socket = beast::get_lowest_layer(ws_).socket();
		// The socket is opened by hand because the buffer size has to be set before connecting:
		// TCP settles its window scaling during the handshake, and a later change might not hold
		// the sender back.
		socket.open(tcp::v4());
		socket.set_option(net::socket_base::receive_buffer_size(4096));
		socket.connect({net::ip::make_address("127.0.0.1"), port});
		ws_.handshake("127.0.0.1", "/ws?token=" + ws_token(port, who));
		ws_.write(net::buffer(body({{"type", "join"}, {"room_token", ticket.room_token}})));
		// Waiting for the first frame after the join keeps a test from sending before the server
		// has handled it. Nothing reads after this, so the kernel buffers fill and the rest piles
		// up in the server.
		beast::flat_buffer joined;
		ws_.read(joined);
	}

private:
	// Must be declared before `ws_`, which is built on it and has to be destroyed first.
	net::io_context io_;
	beast::websocket::stream<beast::tcp_stream> ws_{io_};
};

// Skips every other frame, including presence with `online` true and news of other users. Each
// receive waits at most 500 ms, so the deadline is checked regularly and overrun by no more than
// about that.
bool offline_presence_arrives(WsClient &client, const std::string &user_id, std::chrono::seconds within)
{
	const auto deadline = std::chrono::steady_clock::now() + within;
	while (std::chrono::steady_clock::now() < deadline) {
		auto frame = client.receive_json(500ms);
		if (frame && str(*frame, "type") == "presence" && str(*frame, "user_id") == user_id &&
		    frame->at("online") == false)
			return true;
	}
	return false;
}

TEST(SignalingLimits, AClientThatStopsReadingIsCutOffAtItsByteBudget)
{
	TestServer server([](duetcast::Config &c) {
		// Five queued offers of 60 KiB (300 KiB) already exceed this. The two rate settings are
		// raised so that Alice's 400 messages don't meet a rate limit first.
		c.ws_outbox_bytes = 256 * 1024;
		c.ws_burst = 100000;
		c.ws_per_second = 100000;
	});
	const auto port = server.port();
	const Pair room(port);
	auto alice = joined_client(port, room.alice, room.alice_ticket);
	DeafClient bob(port, room.bob, room.bob_ticket);
	// Alice hearing of Bob shows he is in the room before the flood starts. On a time-out
	// `value_or` supplies a JSON null, so the assertion fails instead of reading an empty
	// optional.
	ASSERT_EQ(str(alice->receive_json().value_or(nullptr), "type"), "presence");

	// 400 offers of 60 KiB: far beyond the budget plus whatever the kernel buffers on loopback.
	const std::string offer = body({{"type", "offer"},
					{"to_user_id", room.bob.id},
					{"payload", {{"type", "offer"}, {"sdp", std::string(60 * 1024, 's')}}}});
	for (int i = 0; i < 400; ++i)
		alice->send(offer);
	// Bob never reads, so he can't report his own disconnection; Alice being told he is offline is
	// the evidence. The health check then shows the server outlived it.
	EXPECT_TRUE(offline_presence_arrives(*alice, room.bob.id, 20s));
	EXPECT_EQ(http(port, "GET", "/healthz").status, 200u);
}

TEST(SignalingLimits, SlowReadersTogetherAreHeldToTheProcessBudgetTheLongestQueueGoes)
{
	TestServer server([](duetcast::Config &c) {
		// Each connection alone may queue far more than is sent here: only the budget of all
		// connections together can end one.
		c.ws_outbox_bytes = 64 * 1024 * 1024;
		// Nine queued offers of 60 KiB (540 KiB) pass this total, while all 400 together (about
		// 23.4 MiB) stay below the 64 MiB allowed to one connection.
		c.ws_outbox_total_bytes = 512 * 1024;
		c.ws_burst = 100000;
		c.ws_per_second = 100000;
	});
	const auto port = server.port();
	const Pair attack(port), steady(port, "carol", "dave");
	auto alice = joined_client(port, attack.alice, attack.alice_ticket);
	DeafClient bob(port, attack.bob, attack.bob_ticket);
	ASSERT_EQ(str(alice->receive_json().value_or(nullptr), "type"), "presence");
	auto carol = joined_client(port, steady.alice, steady.alice_ticket);
	auto dave = joined_client(port, steady.bob, steady.bob_ticket);
	ASSERT_EQ(str(carol->receive_json().value_or(nullptr), "type"), "presence");

	// `size` is the length of the `sdp` text alone; the JSON around it makes the frame slightly
	// larger.
	const auto offer = [](const Account &to, std::size_t size) {
		return body({{"type", "offer"},
			     {"to_user_id", to.id},
			     {"payload", {{"type", "offer"}, {"sdp", std::string(size, 's')}}}});
	};
	const std::string big = offer(attack.bob, 60 * 1024);
	for (int i = 0; i < 400; ++i)
		alice->send(big);
	EXPECT_TRUE(offline_presence_arrives(*alice, attack.bob.id, 20s));

	// The reader that keeps up was never in danger and still hears its peer.
	carol->send(offer(steady.bob, 1000));
	std::optional<boost::json::value> heard;
	// Presence frames may be waiting ahead of the offer. The loop stops at the first frame of
	// another type, or with `heard` empty once 5 s pass without one, which the assertion below
	// catches.
	while ((heard = dave->receive_json(5s)) && str(*heard, "type") == "presence") {
	}
	ASSERT_TRUE(heard);
	EXPECT_EQ(str(*heard, "type"), "offer");
	// `nullopt` means the connection was still open when the wait ended.
	EXPECT_EQ(dave->wait_closed(500ms), std::nullopt);
	EXPECT_LE(server.server().outbox_bytes(), 512u * 1024);
}

// Returns the HTTP status of the upgrade request: 101 when the socket is open, 429 when a cap
// refuses it.
unsigned open_ws(WsClient &client, std::uint16_t port, const Account &who)
{
	return client.connect(port, "/ws?token=" + ws_token(port, who));
}

// The numbers give each refusal a single cause. Alice's third socket would be only the third from
// the address, but she already holds two. Carol holds none, but a1, a2 and b1 fill the address.
// Bob's success also shows that the refused a3 took no place.
TEST(SignalingLimits, SocketsAreCappedPerUserAndPerAddress)
{
	TestServer server([](duetcast::Config &c) {
		c.max_ws_per_user = 2;
		c.max_ws_per_address = 3;
	});
	const auto port = server.port();
	const Account alice = register_user(port, "alice");
	const Account bob = register_user(port, "bob");
	const Account carol = register_user(port, "carol");
	WsClient a1, a2, a3, b1, c1;
	EXPECT_EQ(open_ws(a1, port, alice), 101u);
	EXPECT_EQ(open_ws(a2, port, alice), 101u);
	EXPECT_EQ(open_ws(a3, port, alice), 429u) << "third for one user";
	EXPECT_EQ(open_ws(b1, port, bob), 101u);
	EXPECT_EQ(open_ws(c1, port, carol), 429u) << "fourth from one address";

	// A place comes back when its socket goes.
	a1.close();
	bool reopened = false;
	// The server notices the close in its own time, so the attempt is repeated for about 5 s.
	// Carol is used because she was refused by the address cap, which drops from three to two when
	// a1 goes.
	for (int i = 0; i < 50 && !reopened; ++i) {
		WsClient retry;
		reopened = open_ws(retry, port, carol) == 101u;
		if (!reopened)
			std::this_thread::sleep_for(100ms);
	}
	EXPECT_TRUE(reopened);
}

TEST(SignalingLimits, ConnectionsOverallAreCapped)
{
	TestServer server([](duetcast::Config &c) { c.max_connections = 2; });
	const auto port = server.port();
	net::io_context io;
	std::vector<std::unique_ptr<tcp::socket>> idle;
	for (int i = 0; i < 2; ++i) {
		idle.push_back(std::make_unique<tcp::socket>(io));
		idle.back()->connect({net::ip::make_address("127.0.0.1"), port});
	}
	// connect() returns once the kernel has finished the handshake, which can be before the server
	// accepts and counts the connection.
	std::this_thread::sleep_for(200ms); // both accepted
	// An empty result means that not even an HTTP error status came back.
	EXPECT_EQ(raw_exchange(port, "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 2000ms), "");
	// Destroying the sockets closes them, which frees both places.
	idle.clear();
	bool served = false;
	for (int i = 0; i < 50 && !served; ++i) {
		served = http(port, "GET", "/healthz").status == 200;
		if (!served)
			std::this_thread::sleep_for(100ms);
	}
	EXPECT_TRUE(served);
}

// A connection from a chosen loopback address (all of 127.0.0.0/8 is this machine).
std::unique_ptr<tcp::socket> connect_from(net::io_context &io, const char *source, std::uint16_t port)
{
	auto socket = std::make_unique<tcp::socket>(io);
	socket->open(tcp::v4());
	// Binding must come between open and connect; port 0 lets the kernel pick a free port on the
	// chosen source address.
	socket->bind({net::ip::make_address(source), 0});
	socket->connect({net::ip::make_address("127.0.0.1"), port});
	return socket;
}

// Reads whatever the server sends until it closes the connection (true) or `wait` passes (false).
bool closed_within(tcp::socket &socket, std::chrono::milliseconds wait, std::string *received = nullptr)
{
	// The deadline is fixed once, so a server that keeps sending small pieces can't stretch the
	// wait.
	const auto deadline = std::chrono::steady_clock::now() + wait;
	for (;;) {
		const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
			deadline - std::chrono::steady_clock::now());
		pollfd probe{socket.native_handle(), POLLIN, 0};
		if (left.count() <= 0 || ::poll(&probe, 1, static_cast<int>(left.count())) <= 0)
			return false;
		std::array<char, 1024> chunk{};
		const auto n = ::recv(socket.native_handle(), chunk.data(), chunk.size(), 0);
		// Zero is an orderly close and a negative value an error such as a reset; both count as
		// closed.
		if (n <= 0)
			return true;
		// Text is appended, so a caller can pass the same string to several calls and collect one
		// reply.
		if (received)
			received->append(chunk.data(), static_cast<std::size_t>(n));
	}
}

// The status of a health check sent from `source`; 0 when the connection is refused.
unsigned health_from(const char *source, std::uint16_t port)
{
	net::io_context io;
	auto socket = connect_from(io, source, port);
	beast::error_code ec;
	// The request asks for `Connection: close` because the end of the connection is what marks the
	// reply as complete. A write error is kept in `ec`, since a refused connection may already be
	// shut when the request goes out.
	net::write(*socket, net::buffer(std::string("GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")),
		   ec);
	std::string reply;
	if (ec || !closed_within(*socket, 3000ms, &reply) || reply.rfind("HTTP/1.1 ", 0) != 0)
		return 0;
	// "HTTP/1.1 " is nine characters long, so for "HTTP/1.1 200 OK" the three taken from position
	// 9 are "200".
	return static_cast<unsigned>(std::stoul(reply.substr(9, 3)));
}

TEST(ConnectionLimits, OneAddressHoldsItsShareTrustedProxiesAndOthersAreServed)
{
	const struct {
		const char *name;
		std::vector<std::string> trusted_proxies;
		int held; // of the six silent connections 127.0.0.1 opens
		unsigned its_next_request;
	} cases[] = {
		{"one client address", {}, 4, 0},
		{"a trusted proxy", {"127.0.0.1"}, 6, 200},
	};
	for (const auto &c : cases) {
		TestServer server([&](duetcast::Config &config) {
			config.max_connections_per_address = 4;
			config.trusted_proxies = c.trusted_proxies;
		});
		net::io_context io;
		std::vector<std::unique_ptr<tcp::socket>> held;
		for (int i = 0; i < 6; ++i)
			held.push_back(connect_from(io, "127.0.0.1", server.port()));
		int open = 0;
		// Adds one for each socket still open after its 300 ms.
		for (auto &socket : held)
			open += !closed_within(*socket, 300ms);
		EXPECT_EQ(open, c.held) << c.name;
		EXPECT_EQ(health_from("127.0.0.1", server.port()), c.its_next_request) << c.name;
		EXPECT_EQ(health_from("127.0.0.2", server.port()), 200u) << c.name << ": another address";
		held.clear();
		bool served = false;
		for (int i = 0; i < 50 && !served; ++i) {
			served = health_from("127.0.0.1", server.port()) == 200;
			if (!served)
				std::this_thread::sleep_for(100ms);
		}
		EXPECT_TRUE(served) << c.name << ": places come back";
	}
}

TEST(ConnectionLimits, SilenceEndsAConnectionSoonButARequestUnderWayGetsItsTime)
{
	TestServer server([](duetcast::Config &c) {
		// The two limits lie far apart so that the 3.5 s wait below tells them apart: over three
		// idle time-outs, but a small part of the request time-out.
		c.idle_timeout_seconds = 1;
		c.request_timeout_seconds = 30;
	});
	// The second request leaves out `Connection: close`, so HTTP/1.1 keeps the connection open
	// after the reply and only the idle limit ends it. The third lacks the blank line that ends
	// the headers, so it is still under way.
	const struct {
		const char *name;
		std::string sent;
		bool closed; // within a few idle time-outs
	} cases[] = {
		{"nothing sent", "", true},
		{"kept alive after a request", "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", true},
		{"a request begun", "GET /healthz HTTP/1.1\r\nHost: x\r\n", false},
	};
	for (const auto &c : cases) {
		net::io_context io;
		auto socket = connect_from(io, "127.0.0.1", server.port());
		// For the first case this writes no bytes.
		net::write(*socket, net::buffer(c.sent));
		std::string reply;
		const bool closed = closed_within(*socket, 3500ms, &reply);
		EXPECT_EQ(closed, c.closed) << c.name << ": " << reply;
		if (closed)
			continue;
		// The rest of the request still comes in time and is answered.
		net::write(*socket, net::buffer(std::string("Connection: close\r\n\r\n")));
		EXPECT_TRUE(closed_within(*socket, 3000ms, &reply)) << c.name;
		// Searching backwards from position 0 can match only at the start, so this tests a prefix.
		EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << c.name << ": " << reply;
	}
}

TEST(SignalingLimits, ASocketThatDoesNotJoinIsClosedOneThatJoinsStays)
{
	TestServer server([](duetcast::Config &c) { c.ws_join_timeout_seconds = 1; });
	const auto port = server.port();
	const Pair room(port);
	WsClient silent;
	ASSERT_EQ(open_ws(silent, port, room.bob), 101u);
	auto joined = joined_client(port, room.alice, room.alice_ticket);
	EXPECT_EQ(silent.wait_closed(4000ms).value_or("<open>"), "no join");
	// This wait alone is longer than the one-second join limit, so a limit that still applied
	// after joining would show.
	EXPECT_FALSE(joined->wait_closed(1500ms));
}

TEST(SignalingLimits, OversizeFramesAreSkippedAndHugeOnesEndTheConnection)
{
	TestServer server;
	const auto port = server.port();
	const Pair room(port);
	auto alice = joined_client(port, room.alice, room.alice_ticket);
	// Both sizes get an error reply and leave the connection usable, whereas the 2 MiB frame
	// further down ends it.
	for (std::size_t size : {70u * 1024, 900u * 1024}) {
		alice->send(std::string(size, 'x'));
		EXPECT_EQ(str(alice->receive_json().value_or(nullptr), "code"), "message-too-large") << size;
	}
	// Incomplete JSON sent on purpose. The `invalid-json` reply shows that the oversize frames
	// were consumed whole and that this one was read from its own beginning.
	alice->send("{");
	EXPECT_EQ(str(alice->receive_json().value_or(nullptr), "code"), "invalid-json") << "still in step";
	alice->send(std::string(2 * 1024 * 1024, 'x'));
	EXPECT_TRUE(alice->wait_closed());
}

// Runs SQL over a separate connection, as another program would. A failed ASSERT here returns from
// this helper only; the calling test carries on.
void exec_sql(const std::filesystem::path &db, const char *sql)
{
	sqlite3 *raw = nullptr;
	ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
	std::unique_ptr<sqlite3, int (*)(sqlite3 *)> handle(raw, sqlite3_close);
	// The running server has the same database open, so a lock it holds is waited for, up to 5 s,
	// instead of failing at once.
	sqlite3_busy_timeout(raw, 5000);
	ASSERT_EQ(sqlite3_exec(raw, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
}

TEST(StoreFailures, AnSqliteErrorFailsOneRequestOrConnectionNotTheProcess)
{
	TestServer server;
	const auto port = server.port();
	const Pair room(port);
	auto alice = joined_client(port, room.alice, room.alice_ticket);
	auto bob = joined_client(port, room.bob, room.bob_ticket);

	// Another program breaks the schema under the running service.
	exec_sql(server.db_path(), "ALTER TABLE room_members RENAME TO gone");
	const HttpReply failed = http(port, "POST", "/api/rooms", "{}", room.alice.token);
	EXPECT_EQ(failed.status, 500u);
	EXPECT_EQ(failed.message(), "Błąd serwera — spróbuj ponownie później.");
	// Addressing someone not online makes the channel ask the store, which fails: that channel
	// closes, the other stays.
	alice->send(body({{"type", "offer"}, {"to_user_id", "nobody"}, {"payload", boost::json::object{}}}));
	EXPECT_EQ(alice->wait_closed().value_or("<open>"), "server error");
	EXPECT_FALSE(bob->wait_closed(500ms));
	// Requests that don't touch the renamed table still succeed, login included.
	EXPECT_EQ(http(port, "GET", "/healthz").status, 200u);
	EXPECT_EQ(login_user(port, "alice").username, "alice");

	// With the name restored, the request that failed succeeds on the same running server.
	exec_sql(server.db_path(), "ALTER TABLE gone RENAME TO room_members");
	EXPECT_EQ(http(port, "POST", "/api/rooms", "{}", room.alice.token).status, 200u);
}

TEST(StoreFailures, DatabaseFilesAreReadableByTheServiceAlone)
{
	// Under this mask an ordinary new file would typically be 0644, so a mode of 0600 has to come
	// from the service. The mask belongs to the whole process, so it is set before the in-process
	// server starts and restored before any assertion can leave the test.
	const mode_t old = umask(022);
	TestServer server;
	register_user(server.port(), "alice");
	umask(old);
	// The server must still be running here: SQLite normally deletes the `-wal` and `-shm` files
	// when the last connection closes.
	for (const char *suffix : {"", "-wal", "-shm"}) {
		struct stat st {};
		const std::string path = server.db_path().string() + suffix;
		ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
		EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
	}
}

TEST(StoreFailures, OutOfDescriptorsTheAcceptLoopWaitsInsteadOfSpinning)
{
	TempDir dir;
	// A separate process keeps the shortage away from the test's own sockets. Port 0 lets the
	// system choose, and `wait_listening` reports the port, or 0 on failure.
	ServerProcess process({"--listen", "127.0.0.1:0", "--db", (dir.path() / "db.sqlite3").string(), "--ice-url",
			       "stun:127.0.0.1:3478"},
			      {}, 32);
	const auto port = process.wait_listening();
	ASSERT_NE(port, 0) << process.log();

	net::io_context io;
	std::vector<std::unique_ptr<tcp::socket>> held;
	// More connections than the 32 given to the process above. They can still connect, because the
	// kernel completes handshakes for the listen queue without waiting for accept.
	for (int i = 0; i < 48; ++i) {
		held.push_back(std::make_unique<tcp::socket>(io));
		held.back()->connect({net::ip::make_address("127.0.0.1"), port});
	}
	std::this_thread::sleep_for(1500ms);
	const std::string log = process.log();
	std::size_t failures = 0;
	for (auto at = log.find("accept_failed"); at != std::string::npos; at = log.find("accept_failed", at + 1))
		++failures;
	// A loop that re-armed at once would log thousands of these in this time.
	EXPECT_GE(failures, 1u) << log.substr(0, 2000);
	// Forty failures in 1.5 s is one every 37 ms or so, which leaves room for a retry pause but
	// not for a busy loop.
	EXPECT_LE(failures, 40u);

	held.clear();
	bool served = false;
	for (int i = 0; i < 50 && !served; ++i) {
		served = http(port, "GET", "/healthz").status == 200;
		if (!served)
			std::this_thread::sleep_for(100ms);
	}
	EXPECT_TRUE(served) << "serves again once descriptors are free";
}

} // namespace
