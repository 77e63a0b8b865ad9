// The REST interface under /api against the real server on loopback, fresh database per test.
#include "flow.hpp"
#include "in_process_server.hpp"
#include "shared_backends.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <set>

namespace json = boost::json;
using namespace duetcast::testing;

namespace {

std::string lower(std::string s)
{
	std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
	return s;
}

std::set<std::string> keys(const json::value &v)
{
	std::set<std::string> out;
	for (const auto &kv : v.as_object())
		out.insert(std::string(kv.key()));
	return out;
}

TEST(RestApi, TwoUsersRegisterLogInCreateJoinAndFetchCredentials)
{
	TestServer server;
	const auto port = server.port();

	const Account alice = register_user(port, "Alice");
	ASSERT_FALSE(alice.token.empty());
	EXPECT_EQ(alice.username, "Alice");
	const Account bob = register_user(port, "bob_2");
	EXPECT_NE(alice.id, bob.id);

	// Logging in answers exactly like registering, with a new token each time.
	const HttpReply login =
		http(port, "POST", "/api/login", body({{"username", "alice"}, {"password", "correct horse"}}));
	ASSERT_EQ(login.status, 200u);
	EXPECT_EQ(login.headers.at("Content-Type"), "application/json; charset=utf-8");
	EXPECT_TRUE(keys(login.json).count("access_token"));
	EXPECT_EQ(keys(login.json.at("user")), (std::set<std::string>{"id", "username"}));
	EXPECT_EQ(str(login.json.at("user"), "id"), alice.id);
	EXPECT_EQ(str(login.json.at("user"), "username"), "Alice");
	EXPECT_NE(str(login.json, "access_token"), alice.token);

	const RoomTicket created = create_room(port, alice, "Próba");
	ASSERT_EQ(created.invite_code.size(), 6u);
	EXPECT_FALSE(created.room_token.empty());
	const auto &room = created.reply.at("room");
	ASSERT_EQ(room.at("members").as_array().size(), 1u);
	EXPECT_EQ(body(room.at("members").at(0)), body({{"id", alice.id}, {"username", "Alice"}, {"online", false}}));

	// The code typed in lower case with spaces around still finds the room.
	const RoomTicket joined = join_room(port, bob, "  " + lower(created.invite_code) + " ");
	EXPECT_EQ(joined.invite_code, created.invite_code);
	EXPECT_NE(joined.room_token, created.room_token);
	const auto &members = joined.reply.at("room").at("members").as_array();
	ASSERT_EQ(members.size(), 2u);
	EXPECT_EQ(str(members.at(0), "id"), alice.id);
	EXPECT_EQ(str(members.at(1), "id"), bob.id);
	EXPECT_EQ(members.at(1).at("online"), false);

	// Joining one's own room again is harmless and answers the same room.
	EXPECT_EQ(join_room(port, alice, created.invite_code).invite_code, created.invite_code);

	EXPECT_FALSE(ws_token(port, bob).empty());
	const HttpReply turn = http(port, "GET", "/api/turn-credentials", "", bob.token);
	ASSERT_EQ(turn.status, 200u);
	const auto &servers = turn.json.at("ice_servers").as_array();
	ASSERT_EQ(servers.size(), 2u);
	EXPECT_EQ(body(servers.at(0)), body({{"urls", {"stun:127.0.0.1:3478"}}}));
	EXPECT_EQ(body(servers.at(1).at("urls")), body(json::array{"turn:127.0.0.1:3478?transport=udp"}));
	const std::string username = str(servers.at(1), "username");
	const auto colon = username.find(':');
	ASSERT_NE(colon, std::string::npos);
	EXPECT_EQ(username.substr(colon + 1), bob.id);
	const long long expiry = std::stoll(username.substr(0, colon));
	EXPECT_NEAR(expiry, server.clock().now() + 3600, 5);
	EXPECT_EQ(str(servers.at(1), "credential"), duetcast::TurnCredentials::sign("test-secret", username));
}

TEST(RestApi, InviteCodesAvoidLookAlikesAndAreUnique)
{
	TestServer server;
	const Account owner = register_user(server.port(), "owner");
	std::set<std::string> codes;
	for (int i = 0; i < 40; ++i) {
		const std::string code = create_room(server.port(), owner).invite_code;
		ASSERT_EQ(code.size(), 6u);
		EXPECT_EQ(code.find_first_not_of("ABCDEFGHJKMNPQRSTUVWXYZ23456789"), std::string::npos) << code;
		codes.insert(code);
	}
	EXPECT_EQ(codes.size(), 40u);
}

constexpr const char *cannot_join = "Nie można dołączyć: kod jest nieprawidłowy, wygasł albo pokój jest już pełny.";

struct ErrorCase {
	const char *name;
	const char *method;
	const char *path;
	std::string request;
	bool authorized;
	unsigned status;
	const char *message;
};

TEST(RestApi, EveryRefusalHasItsStatusAndPolishMessage)
{
	TestServer server;
	const auto port = server.port();
	const Account alice = register_user(port, "alice");
	const Account bob = register_user(port, "bob");
	const Account carol = register_user(port, "carol");
	const std::string code = create_room(port, alice).invite_code;
	join_room(port, bob, code);

	const std::vector<ErrorCase> cases = {
		{"taken name, other case", "POST", "/api/register",
		 body({{"username", "ALICE"}, {"password", "long enough"}}), false, 409,
		 "Ta nazwa użytkownika jest już zajęta."},
		{"short name", "POST", "/api/register", body({{"username", "al"}, {"password", "long enough"}}), false,
		 400,
		 "Nazwa użytkownika musi mieć od 3 do 32 znaków: litery, cyfry, kropka, podkreślenie lub myślnik."},
		{"name with space", "POST", "/api/register",
		 body({{"username", "al ice"}, {"password", "long enough"}}), false, 400,
		 "Nazwa użytkownika musi mieć od 3 do 32 znaków: litery, cyfry, kropka, podkreślenie lub myślnik."},
		{"long name", "POST", "/api/register",
		 body({{"username", std::string(33, 'a')}, {"password", "long enough"}}), false, 400,
		 "Nazwa użytkownika musi mieć od 3 do 32 znaków: litery, cyfry, kropka, podkreślenie lub myślnik."},
		{"short password", "POST", "/api/register", body({{"username", "dave"}, {"password", "1234567"}}),
		 false, 400, "Hasło musi mieć co najmniej 8 znaków."},
		{"huge password", "POST", "/api/register",
		 body({{"username", "dave"}, {"password", std::string(2000, 'x')}}), false, 400,
		 "Hasło jest zbyt długie."},
		{"password not a string", "POST", "/api/register", body({{"username", "dave"}, {"password", 12345678}}),
		 false, 400, "Nieprawidłowe dane żądania."},
		{"login without password", "POST", "/api/login", body({{"username", "alice"}}), false, 400,
		 "Nieprawidłowe dane żądania."},
		{"wrong password", "POST", "/api/login", body({{"username", "alice"}, {"password", "wrong horse"}}),
		 false, 401, "Nieprawidłowy login lub hasło."},
		{"unknown user", "POST", "/api/login", body({{"username", "nobody"}, {"password", "correct horse"}}),
		 false, 401, "Nieprawidłowy login lub hasło."},
		{"malformed JSON", "POST", "/api/login", "{\"username\": ", false, 400, "Nieprawidłowe dane żądania."},
		{"JSON array", "POST", "/api/rooms", "[1,2]", true, 400, "Nieprawidłowe dane żądania."},
		{"no bearer", "POST", "/api/rooms", body({{"name", "x"}}), false, 401,
		 "Sesja wygasła lub jest nieprawidłowa — zaloguj się ponownie."},
		{"room name too long", "POST", "/api/rooms", body({{"name", std::string(65, 'r')}}), true, 400,
		 "Nazwa pokoju może mieć najwyżej 64 znaki."},
		{"code too short", "POST", "/api/rooms/join", body({{"invite_code", "ABC"}}), true, 400,
		 "Kod zaproszenia ma sześć znaków (litery i cyfry) — sprawdź go."},
		{"code with look-alike", "POST", "/api/rooms/join", body({{"invite_code", "ABCDE0"}}), true, 400,
		 "Kod zaproszenia ma sześć znaków (litery i cyfry) — sprawdź go."},
		{"code missing", "POST", "/api/rooms/join", "{}", true, 400, "Nieprawidłowe dane żądania."},
		{"unknown code", "POST", "/api/rooms/join",
		 body({{"invite_code", code == "ZZZZZZ" ? "YYYYYY" : "ZZZZZZ"}}), true, 404, cannot_join},
		// The same answer as for a code that does not exist: a guesser cannot tell them apart.
		{"third member", "POST", "/api/rooms/join", body({{"invite_code", code}}), true, 404, cannot_join},
		{"unknown path", "GET", "/api/nothing", "", true, 404, "Nie ma takiego adresu."},
		{"wrong method", "GET", "/api/login", "", false, 405, "Niedozwolona metoda dla tego adresu."},
		{"wrong method on credentials", "POST", "/api/turn-credentials", "", true, 405,
		 "Niedozwolona metoda dla tego adresu."},
	};
	for (const auto &c : cases) {
		const HttpReply reply = http(port, c.method, c.path, c.request, c.authorized ? carol.token : "");
		EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
		EXPECT_EQ(reply.message(), c.message) << c.name;
	}
}

TEST(RestApi, ExpiredReusedAndForgedTokensAreRefused)
{
	TestServer server([](duetcast::Config &c) {
		c.access_token_ttl = 600;
		c.ws_token_ttl = 30;
	});
	const auto port = server.port();
	const Account alice = register_user(port, "alice");
	create_room(port, alice);

	const std::string expired_message = "Sesja wygasła lub jest nieprawidłowa — zaloguj się ponownie.";
	for (const std::string forged :
	     {std::string("x"), alice.token + "A", alice.token.substr(1), std::string(43, 'A')}) {
		const HttpReply reply = http(port, "POST", "/api/ws-token", "", forged);
		EXPECT_EQ(reply.status, 401u) << forged;
		EXPECT_EQ(reply.message(), expired_message);
	}

	// A signalling token opens one channel only, and only while it is fresh.
	const std::string single_use = ws_token(port, alice);
	WsClient first, second, late;
	EXPECT_EQ(first.connect(port, "/ws?token=" + single_use), 101u);
	EXPECT_EQ(second.connect(port, "/ws?token=" + single_use), 401u);
	const std::string stale = ws_token(port, alice);
	server.clock().advance(31);
	EXPECT_EQ(late.connect(port, "/ws?token=" + stale), 401u);

	server.clock().advance(600);
	const HttpReply reply = http(port, "GET", "/api/turn-credentials", "", alice.token);
	EXPECT_EQ(reply.status, 401u);
	EXPECT_EQ(reply.message(), expired_message);
	EXPECT_EQ(reply.headers.at("WWW-Authenticate"), "Bearer");
}

TEST(RestApi, LoginAttemptsAreRateLimitedPerAddress)
{
	TestServer server([](duetcast::Config &c) {
		c.login_burst = 3;
		c.login_per_second = 0.01;
	});
	register_user(server.port(), "alice");
	for (int i = 0; i < 2; ++i)
		EXPECT_EQ(http(server.port(), "POST", "/api/login",
			       body({{"username", "alice"}, {"password", "wrong horse"}}))
				  .status,
			  401u);
	// The budget is spent: even the right password waits now.
	const HttpReply limited =
		http(server.port(), "POST", "/api/login", body({{"username", "alice"}, {"password", "correct horse"}}));
	EXPECT_EQ(limited.status, 429u);
	EXPECT_EQ(limited.message(), "Zbyt wiele prób logowania — spróbuj ponownie za chwilę.");
	EXPECT_GT(std::stoi(limited.headers.at("Retry-After")), 0);
}

TEST(RestApi, SignallingTokensAndTurnCredentialsAreRateLimitedPerAccountAndKind)
{
	TestServer server([](duetcast::Config &c) {
		c.credential_burst = 3;
		c.credential_per_second = 0.01;
	});
	const auto port = server.port();
	const Account alice = register_user(port, "alice");
	const Account bob = register_user(port, "bob");
	join_room(port, bob, create_room(port, alice).invite_code);
	const struct {
		const char *method;
		const char *path;
	} kinds[] = {{"POST", "/api/ws-token"}, {"GET", "/api/turn-credentials"}};
	for (const auto &kind : kinds) {
		for (int i = 0; i < 3; ++i)
			EXPECT_EQ(http(port, kind.method, kind.path, "", alice.token).status, 200u)
				<< kind.path << " " << i;
		const HttpReply limited = http(port, kind.method, kind.path, "", alice.token);
		EXPECT_EQ(limited.status, 429u) << kind.path;
		EXPECT_EQ(limited.message(), "Zbyt wiele żądań połączenia — spróbuj ponownie za chwilę.");
		EXPECT_GT(std::stoi(limited.headers.at("Retry-After")), 0);
	}
	// Each kind and each account has its own budget: Bob, in the same room, is served.
	for (const auto &kind : kinds)
		EXPECT_EQ(http(port, kind.method, kind.path, "", bob.token).status, 200u) << kind.path;
}

TEST(RestApi, TurnCredentialsGoToRoomsWhereALinkCanHappen)
{
	TestServer server([](duetcast::Config &c) { c.invite_code_ttl = 100; });
	const auto port = server.port();
	const Account alice = register_user(port, "alice"), bob = register_user(port, "bob"),
		      carol = register_user(port, "carol"), dave = register_user(port, "dave");
	const RoomTicket alone = create_room(port, alice);
	const RoomTicket pair = create_room(port, bob);
	join_room(port, carol, pair.invite_code);

	const std::string no_room = "Dane TURN są dostępne tylko dla uczestników pokoju.";
	const std::string no_peer = "Dane TURN są dostępne, gdy w pokoju jest drugi uczestnik albo ważny kod "
				    "zaproszenia — utwórz nowy pokój albo nowy kod.";
	struct Expect {
		const Account *who;
		unsigned status;
		std::string message;
	};
	const auto check = [&](const char *when, const std::vector<Expect> &table) {
		for (const auto &e : table) {
			const HttpReply reply = http(port, "GET", "/api/turn-credentials", "", e.who->token);
			EXPECT_EQ(reply.status, e.status) << when << ": " << e.who->username;
			if (e.status == 200u)
				EXPECT_EQ(reply.json.at("ice_servers").as_array().size(), 2u) << when;
			else
				EXPECT_EQ(reply.message(), e.message) << when << ": " << e.who->username;
		}
	};
	// The plug-in asks right after creating its room, before anyone has joined.
	check("codes open", {{&alice, 200, {}}, {&bob, 200, {}}, {&carol, 200, {}}, {&dave, 403, no_room}});

	server.clock().advance(101);
	check("codes expired", {{&alice, 403, no_peer}, {&bob, 200, {}}, {&carol, 200, {}}, {&dave, 403, no_room}});
	// A member coming back to a room where nobody can join gets the same answer as before.
	EXPECT_EQ(join_room(port, alice, alone.invite_code).invite_code, alone.invite_code);
	check("back in the lone room", {{&alice, 403, no_peer}});

	const auto reset = [&](const Account &owner, const RoomTicket &room) {
		return http(port, "POST", "/api/rooms/reset-invite",
			    body({{"room_id", str(room.reply.at("room"), "id")}}), owner.token);
	};
	ASSERT_EQ(reset(alice, alone).status, 200u);
	ASSERT_EQ(reset(bob, pair).status, 200u);
	check("after resets", {{&alice, 200, {}}, {&bob, 200, {}}, {&carol, 403, no_room}});
}

TEST(RestApi, AccountsRoomsAndTokensSurviveARestart)
{
	TempDir dir;
	const auto db = dir.path() / "keep.sqlite3";
	Account alice, bob;
	RoomTicket room;
	{
		TestServer first({}, db);
		alice = register_user(first.port(), "alice");
		bob = register_user(first.port(), "bob");
		room = create_room(first.port(), alice);
	}
	TestServer second({}, db);
	EXPECT_EQ(login_user(second.port(), "alice").id, alice.id);
	EXPECT_EQ(http(second.port(), "POST", "/api/ws-token", "", alice.token).status, 200u);
	const RoomTicket joined = join_room(second.port(), bob, room.invite_code);
	EXPECT_EQ(joined.reply.at("room").at("members").as_array().size(), 2u);
	auto client = joined_client(second.port(), alice, room);
}

TEST(RestApi, IdleRoomsExpireAndFreeTheirCode)
{
	TestServer server([](duetcast::Config &c) {
		c.room_idle_ttl = 100;
		c.sweep_interval = 1;
	});
	const Account alice = register_user(server.port(), "alice");
	const Account bob = register_user(server.port(), "bob");
	const RoomTicket idle = create_room(server.port(), alice);
	const RoomTicket busy = create_room(server.port(), alice);
	auto online = joined_client(server.port(), alice, busy);
	server.clock().advance(101);
	std::this_thread::sleep_for(std::chrono::milliseconds(1500));
	// The room nobody is connected to is gone; the one with a live channel stays.
	EXPECT_EQ(http(server.port(), "POST", "/api/rooms/join", body({{"invite_code", idle.invite_code}}), bob.token)
			  .status,
		  404u);
	EXPECT_EQ(join_room(server.port(), bob, busy.invite_code).invite_code, busy.invite_code);
}

TEST(RestApi, ADatabaseThatHoldsARequestFailsItInsteadOfKeepingItWaiting)
{
	if (!SharedBackends::selected())
		GTEST_SKIP() << "PostgreSQL only: the embedded store has no other sessions";
	TestServer server;
	const Account alice = register_user(server.port(), "alice");
	// Another session locks the tokens and keeps its transaction open: every authenticated call waits.
	std::unique_ptr<PGconn, void (*)(PGconn *)> other(
		PQconnectdb(server.server().services().config.db_path.c_str()), PQfinish);
	ASSERT_EQ(PQstatus(other.get()), CONNECTION_OK) << PQerrorMessage(other.get());
	for (const char *sql : {"BEGIN", "LOCK TABLE tokens IN ACCESS EXCLUSIVE MODE"})
		PQclear(PQexec(other.get(), sql));
	const HttpReply held = http(server.port(), "POST", "/api/rooms", "{}", alice.token);
	EXPECT_EQ(held.status, 500u) << "answered within the client's time-out";
	EXPECT_EQ(held.message(), "Błąd serwera — spróbuj ponownie później.");
	PQclear(PQexec(other.get(), "ROLLBACK"));
	EXPECT_EQ(http(server.port(), "POST", "/api/rooms", "{}", alice.token).status, 200u);
}

} // namespace
