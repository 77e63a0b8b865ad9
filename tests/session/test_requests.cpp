// The REST path against a scripted service that records what arrives: request bytes and headers,
// error texts, switching off with a request in flight, and the credentials that open signalling.
#include "scripted-service.hpp"
#include "session-test-support.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace korvan {
namespace {

using namespace test;
using Access = DuetcastSessionTestAccess;

// A switched-on session pointed at a scripted service.
struct Client {
	// The log is attached before this body runs, so switching on here records a status line of its
	// own. Clearing it lets a test compare the whole log from its first action on.
	explicit Client(const ScriptedService &service)
	{
		session.set_server_url(QUrl(QString::fromStdString(service.base_url())));
		session.set_enabled(true);
		log.clear();
	}
	// Must stay declared before the log: the log is constructed from it and, members being
	// destroyed in reverse order, goes away first.
	DuetcastSession session{nullptr};
	SignalLog log{session};
};

struct RequestCase {
	const char *name;
	const char *method;
	const char *path;
	QJsonObject body;
	bool authorized;
	// Handed out by the scripted login reply. An empty string makes the row skip the login, so the
	// session holds no token at all.
	const char *token;
	const char *sent_body;
	const char *authorization; // nullptr: no such header
};

// Each row gets a fresh service and session, makes one raw call and compares the recorded request.
// The flag and the token are varied separately: a bearer header needs both, so "not authorized"
// sends none although the session holds "tok", and an authorized call with no token leaves the
// header out instead of sending an empty one.
TEST(SessionRequests, BodyAndHeadersAsSent)
{
	const RequestCase cases[] = {
		{"empty POST", "POST", "/ws-token", {}, true, "tok-1", "", "Bearer tok-1"},
		{"GET", "GET", "/turn-credentials", {}, true, "tok-2", "", "Bearer tok-2"},
		{"compact UTF-8 body",
		 "POST",
		 "/rooms",
		 {{"name", QStringLiteral("Pokój 1")}},
		 true,
		 "tok",
		 R"({"name":"Pokój 1"})",
		 "Bearer tok"},
		{"authorized without a token", "POST", "/rooms", {{"name", "x"}}, true, "", R"({"name":"x"})", nullptr},
		{"not authorized",
		 "POST",
		 "/login",
		 {{"password", "p"}, {"username", "u"}},
		 false,
		 "tok",
		 R"({"password":"p","username":"u"})",
		 nullptr},
	};
	for (const RequestCase &c : cases) {
		// The token is the one the login reply gave; without one the session has not logged in.
		auto replies = ScriptedService::default_replies("u1");
		replies["/api/login"].body = std::string(R"({"access_token":")") + c.token + R"(","user":{"id":"u1"}})";
		ScriptedService service(replies);
		Client client(service);
		// Also the number of requests that precede the one under test: with "tok-1" the service
		// must have seen 1 + 1 = 2, with an empty token just 1.
		const size_t logins = *c.token ? 1 : 0;
		if (logins) {
			client.session.login("ja", "x", false);
			ASSERT_TRUE(client.log.wait_for("status: Zalogowano")) << c.name;
			client.log.clear();
		}
		bool answered = false;
		Access::send_request(client.session, QString::fromUtf8(c.method), QString::fromUtf8(c.path), c.body,
				     c.authorized, [&](QJsonObject) { answered = true; });
		// The callback is the sole sign that the reply came back, since a successful raw call
		// writes nothing to the log.
		ASSERT_TRUE(wait_until([&] { return answered; })) << c.name;

		const auto requests = service.requests();
		ASSERT_EQ(requests.size(), logins + 1) << c.name;
		const RecordedRequest &r = requests.back();
		EXPECT_EQ(r.method, c.method) << c.name;
		// Callers pass the path without its prefix: "/rooms" arrives as "/api/rooms".
		EXPECT_EQ(r.target, std::string("/api") + c.path) << c.name;
		EXPECT_EQ(r.body, c.sent_body) << c.name;
		// Expected even for the GET and the empty POST, which carry no body.
		EXPECT_EQ(r.headers.count("content-type") ? r.headers.at("content-type") : "", "application/json")
			<< c.name;
		if (c.authorization) {
			EXPECT_EQ(r.has_header("authorization") ? r.headers.at("authorization") : "", c.authorization)
				<< c.name;
		} else {
			EXPECT_FALSE(r.has_header("authorization")) << c.name;
		}
		EXPECT_TRUE(client.log.events().empty()) << c.name;
	}
}

// Login fields travel untouched, spaces included, while an invite code is trimmed and upper-cased:
// "  abc2x4 \t" goes out as "ABC2X4". The third argument of login picks registration over login.
TEST(SessionRequests, LoginAndJoinSendTheFieldsOfTheRestInterface)
{
	ScriptedService service(ScriptedService::default_replies("u1"));
	Client client(service);
	client.session.login(QStringLiteral(" Ala "), QStringLiteral(" hasło "), false);
	ASSERT_TRUE(client.log.wait_for("status: Zalogowano"));
	client.session.join_room(QStringLiteral("  abc2x4 \t"));
	// The code reported is the one in the room reply, ABC234, not the ABC2X4 that was typed.
	ASSERT_TRUE(client.log.wait_for("room: ABC234"));
	client.session.login(QStringLiteral("Ola"), QStringLiteral("x"), true);
	// The first login's line is still in the log, so the second is recognised by the count
	// reaching 2.
	ASSERT_TRUE(wait_until([&] { return client.log.count("status: Zalogowano") == 2; }));

	std::vector<std::string> seen;
	// Taken by copy because operator[] on the headers inserts an empty value when there is no
	// authorization, which leaves the trailing space in the expected lines. The filter keeps out
	// the credential requests that follow joining a room.
	for (RecordedRequest r : service.requests())
		if (r.target == "/api/login" || r.target == "/api/rooms/join" || r.target == "/api/register")
			seen.push_back(r.method + " " + r.target + " " + r.body + " " + r.headers["authorization"]);
	// QJsonObject keeps its keys sorted, hence password before username. Registering sends no
	// bearer although the session is logged in by then.
	EXPECT_EQ(seen, (std::vector<std::string>{
				R"(POST /api/login {"password":" hasło ","username":" Ala "} )",
				R"(POST /api/rooms/join {"invite_code":"ABC2X4"} Bearer access-1)",
				R"(POST /api/register {"password":"x","username":"Ola"} )",
			}));
	EXPECT_EQ(client.log.statuses().front(), "Logowanie…");
	EXPECT_EQ(client.log.count("status: Tworzenie konta…"), 1u);
}

struct ErrorCase {
	const char *name;
	CannedReply reply;
	std::optional<std::string> error; // nullopt: the network layer's own text
	// Whether the caller's callback runs. Rows that expect it expect an empty log too, so their
	// error text is never compared.
	bool callback;
};

// The HTTP status decides between error and callback, the body just the wording. A 200 whose body
// is no JSON object still reaches the callback, with an empty object, so callers have to cope with
// absent fields.
TEST(SessionRequests, ErrorTextComesFromTheServiceMessageOrTheNetworkLayer)
{
	const ErrorCase cases[] = {
		{"401 with a message",
		 {401, R"({"message":"Nieprawidłowy login lub hasło","code":"x"})"},
		 "Nieprawidłowy login lub hasło",
		 false},
		{"401 with a body that is not JSON", {401, "Unauthorized!"}, std::nullopt, false},
		{"500 with a message that is not a string", {500, R"({"message":42})"}, std::nullopt, false},
		{"409 with a JSON array", {409, R"(["message"])"}, std::nullopt, false},
		{"200 with an empty body", {200, ""}, std::string(), true},
		{"200 with a JSON array", {200, "[1,2]"}, std::string(), true},
	};
	for (const ErrorCase &c : cases) {
		ScriptedService service({{"/api/call", c.reply}});
		Client client(service);
		std::optional<QJsonObject> received;
		Access::send_request(client.session, "POST", "/call", {}, false, [&](QJsonObject o) { received = o; });
		// Either outcome ends the wait; the pause after it gives a second error or a late callback
		// time to show up in the counts below.
		ASSERT_TRUE(wait_until([&] { return received || !client.log.errors().empty(); })) << c.name;
		spin(100ms);

		EXPECT_EQ(received.has_value(), c.callback) << c.name;
		if (c.callback) {
			EXPECT_TRUE(received->isEmpty()) << c.name;
			EXPECT_TRUE(client.log.events().empty()) << c.name;
			continue;
		}
		const auto errors = client.log.errors();
		ASSERT_EQ(errors.size(), 1u) << c.name;
		EXPECT_EQ(client.log.events().size(), 1u) << c.name;
		if (c.error) {
			EXPECT_EQ(errors[0], *c.error) << c.name;
		} else {
			EXPECT_FALSE(errors[0].empty()) << c.name;
			// The unusable body, such as "Unauthorized!", must not leak into the text shown to the
			// user.
			EXPECT_EQ(errors[0].find(c.reply.body), std::string::npos) << c.name;
		}
	}
}

// A refused login adds its error after "Logowanie…" and no further status; the pause would catch
// one that came late.
TEST(SessionRequests, FailedLoginLeavesTheStatusWhereItWas)
{
	ScriptedService service({{"/api/login", {401, R"({"message":"Zły login"})"}}});
	Client client(service);
	client.session.login("a", "b", false);
	ASSERT_TRUE(client.log.wait_for("error: Zły login"));
	spin(100ms);
	EXPECT_EQ(client.log.events(), (std::vector<std::string>{"status: Logowanie…", "error: Zły login"}));
}

TEST(SessionRequests, SwitchedOffSendsNothing)
{
	ScriptedService service(ScriptedService::default_replies("u1"));
	// Built by hand because Client switches its session on.
	DuetcastSession session(nullptr);
	session.set_server_url(QUrl(QString::fromStdString(service.base_url())));
	SignalLog log(session);
	bool answered = false;
	session.login("a", "b", false);
	Access::send_request(session, "GET", "/turn-credentials", {}, true, [&](QJsonObject) { answered = true; });
	spin(200ms);
	EXPECT_TRUE(service.requests().empty());
	EXPECT_FALSE(answered);
	// Only the login's own status, which comes even while switched off.
	EXPECT_EQ(log.events(), std::vector<std::string>{"status: Logowanie…"});
}

// Switching off must silence requests under way: no callback, no error line, just the status of
// the switch itself.
TEST(SessionRequests, SwitchingOffWithRequestsInFlightDropsTheirReplies)
{
	auto replies = ScriptedService::default_replies("u1");
	replies["/api/login"].delay = 3s;
	replies["/api/slow"] = {401, R"({"message":"late"})", 3s};
	ScriptedService service(replies);
	Client client(service);
	bool answered = false;
	client.session.login("a", "b", false);
	Access::send_request(client.session, "POST", "/slow", {}, false, [&](QJsonObject) { answered = true; });
	// Both requests have to reach the service first; otherwise the switch might come before they
	// were sent. Their replies are held back for 3 s, so neither can have been answered yet.
	ASSERT_TRUE(wait_until([&] { return service.requests().size() == 2; }));

	client.session.set_enabled(false);
	// Time for a cancelled request to report itself, as an error line or through the callback.
	spin(300ms);
	EXPECT_FALSE(answered);
	EXPECT_EQ(client.log.events(),
		  (std::vector<std::string>{"status: Logowanie…", "status: Duetcast wyłączony — nie działa w tle"}));
}

struct OrderCase {
	const char *name;
	std::chrono::milliseconds ws_token_delay;
	std::chrono::milliseconds turn_delay;
};

// Opening signalling takes both the token and the server list, which are requested together and
// may arrive in either order. Delaying one by 300 ms fixes which comes last; the channel must open
// on that one, and once.
TEST(SessionRequests, CredentialsInEitherOrderOpenSignallingOnce)
{
	const OrderCase cases[] = {
		{"token first", 0ms, 300ms},
		{"servers first", 300ms, 0ms},
	};
	for (const OrderCase &c : cases) {
		auto replies = ScriptedService::default_replies("u1");
		replies["/api/ws-token"].delay = c.ws_token_delay;
		replies["/api/turn-credentials"].delay = c.turn_delay;
		ScriptedService service(replies);
		Client client(service);
		client.session.login("a", "b", false);
		ASSERT_TRUE(client.log.wait_for("status: Zalogowano")) << c.name;
		client.session.create_room(QStringLiteral("Studio"));
		ASSERT_TRUE(client.log.wait_for("status: Pokój połączony — oczekiwanie na PC B")) << c.name;
		// Leaves room for a second connection or join frame before they are counted.
		spin(200ms);

		EXPECT_EQ(client.log.count("status: Łączenie z sygnalizacją…"), 1u) << c.name;
		// Two different tokens are at work: the one from /ws-token opens the socket, the room
		// token from the room reply goes into the join frame.
		EXPECT_EQ(service.ws_targets(), std::vector<std::string>{"/ws?token=ws-1"}) << c.name;
		EXPECT_EQ(service.frames_of_type("join"),
			  std::vector<std::string>{R"({"room_token":"room-token-1","type":"join"})"})
			<< c.name;
		EXPECT_EQ(client.log.statuses(), (std::vector<std::string>{"Logowanie…", "Zalogowano",
									   "Pobieranie TURN i tokenu sygnalizacji…",
									   "ready", "Łączenie z sygnalizacją…",
									   "Pokój połączony — oczekiwanie na PC B"}))
			<< c.name;
		EXPECT_TRUE(client.log.errors().empty()) << c.name;
	}
}

// Three servers go in and two entries come out: the array of two URLs yields both, each with the
// shared username and credential, while a plain string and a missing list yield nothing.
TEST(SessionRequests, EveryUrlOfAServerBecomesOneEntryWithItsCredentials)
{
	auto replies = ScriptedService::default_replies("u1");
	replies["/api/turn-credentials"].body = R"({"ice_servers":[
		{"urls":["turn:127.0.0.1:3478?transport=udp","turn:127.0.0.1:3478?transport=tcp"],"username":"123:u1","credential":"c=="},
		{"urls":"stun:127.0.0.1:9","username":"plain string contributes nothing"},
		{"username":"no urls at all"}]})";
	ScriptedService service(replies);
	Client client(service);
	client.session.login("a", "b", false);
	ASSERT_TRUE(client.log.wait_for("status: Zalogowano"));
	client.session.create_room("x");
	// This status comes after the server list has been taken in, so the entries can be read from
	// here on.
	ASSERT_TRUE(client.log.wait_for("status: Łączenie z sygnalizacją…"));

	const auto &entries = Access::ice_servers(client.session);
	ASSERT_EQ(entries.size(), 2u);
	EXPECT_EQ(entries[0].url, "turn:127.0.0.1:3478?transport=udp");
	EXPECT_EQ(entries[1].url, "turn:127.0.0.1:3478?transport=tcp");
	for (const IceServerEntry &entry : entries) {
		EXPECT_EQ(entry.username, "123:u1");
		EXPECT_EQ(entry.credential, "c==");
	}
}

// A server list that yields no entry, or an empty token, counts as not having arrived: the session
// stays at the fetching status, with no error, no transport started and no socket opened.
TEST(SessionRequests, NoUsableCredentialsKeepSignallingClosedWithoutAnError)
{
	const std::pair<const char *, const char *> cases[] = {
		{"/api/turn-credentials", R"({"ice_servers":[{"urls":[]},{"urls":"stun:x"}]})"},
		{"/api/turn-credentials", "{}"},
		{"/api/ws-token", R"({"ws_token":""})"},
	};
	for (const auto &[path, body] : cases) {
		auto replies = ScriptedService::default_replies("u1");
		replies[path].body = body;
		ScriptedService service(replies);
		Client client(service);
		client.session.login("a", "b", false);
		ASSERT_TRUE(client.log.wait_for("status: Zalogowano"));
		client.session.create_room("x");
		// Login, room, token and servers make four. The count tells that the requests arrived, not
		// that the replies were handled, hence the pause after it.
		ASSERT_TRUE(wait_until([&] { return service.requests().size() == 4; })) << body;
		spin(200ms);
		EXPECT_EQ(client.log.statuses().back(), "Pobieranie TURN i tokenu sygnalizacji…") << body;
		EXPECT_TRUE(client.log.errors().empty()) << body;
		EXPECT_TRUE(service.ws_targets().empty()) << body;
		EXPECT_EQ(client.log.count("status: ready"), 0u) << body;
	}
}

// The second call changes nothing and so stays silent.
TEST(SessionRequests, SwitchingOnTwiceSaysSoOnce)
{
	DuetcastSession session(nullptr);
	SignalLog log(session);
	session.set_enabled(true);
	session.set_enabled(true);
	EXPECT_EQ(log.events(), std::vector<std::string>{"status: Duetcast włączony — zaloguj się"});
}

// Login succeeds on any reply object, even without access_token; the calls after it then go out
// with no authorization header.
TEST(SessionRequests, LoginReplyWithoutATokenStillLogsInAndLaterCallsGoWithoutBearer)
{
	auto replies = ScriptedService::default_replies("u1");
	replies["/api/login"].body = R"({"user":{"id":"u1","username":"Ala"}})";
	ScriptedService service(replies);
	Client client(service);
	client.session.login("Ala", "x", false);
	ASSERT_TRUE(client.log.wait_for("status: Zalogowano"));
	client.session.create_room("x");
	ASSERT_TRUE(wait_until([&] { return service.requests().size() == 4; }));

	// Index 0 is "Logowanie…"; the name comes next, taken from the user in the reply.
	EXPECT_EQ(client.log.events()[1], "authenticated: Ala");
	for (const RecordedRequest &r : service.requests())
		EXPECT_FALSE(r.has_header("authorization")) << r.target;
}

// In the member list, ME stands for the session's own user and is replaced before the reply is
// built.
struct MembersCase {
	const char *members;
	std::vector<std::string> events; // after the create-room request
};

// Members are reported in list order, before the room itself, skipping the session's own id. The
// last one reported stays the peer: with Ola (p1), ME and Ewa (p2) it ends as p2. A member without
// an online field counts as offline.
TEST(SessionRequests, RoomReplyMembersBecomeThePeerInTurn)
{
	const std::string me = R"({"id":"u1","username":"ja","online":true})";
	const MembersCase cases[] = {
		{"[ME]", {"room: ABC234", "status: Pobieranie TURN i tokenu sygnalizacji…"}},
		{R"([ME,{"id":"p1","username":"Ola","online":false}])",
		 {"peer: Ola offline", "room: ABC234", "status: Pobieranie TURN i tokenu sygnalizacji…"}},
		{R"([{"id":"p1","username":"Ola","online":true},ME,{"id":"p2","username":"Ewa"}])",
		 {"peer: Ola online", "peer: Ewa offline", "room: ABC234",
		  "status: Pobieranie TURN i tokenu sygnalizacji…"}},
	};
	for (const MembersCase &c : cases) {
		std::string members = c.members;
		// The list must contain ME: without it find returns npos and replace throws.
		members.replace(members.find("ME"), 2, me);
		auto replies = ScriptedService::default_replies("u1");
		// Credentials that never arrive keep the log to the room reply itself.
		replies["/api/ws-token"].body = "{}";
		replies["/api/rooms"].body =
			R"({"room_token":"t","room":{"invite_code":"ABC234","members":)" + members + "}}";
		ScriptedService service(replies);
		Client client(service);
		client.session.login("ja", "x", false);
		ASSERT_TRUE(client.log.wait_for("status: Zalogowano"));
		client.log.clear();
		client.session.create_room("x");
		ASSERT_TRUE(client.log.wait_for("status: Pobieranie TURN i tokenu sygnalizacji…")) << c.members;
		EXPECT_EQ(client.log.events(), c.events) << c.members;
		const QString last_peer = Access::peer_user_id(client.session);
		// p2 is looked for first because the list that has it also has p1, and the later member
		// wins.
		EXPECT_EQ(last_peer, members.find("p2") != std::string::npos   ? QStringLiteral("p2")
				     : members.find("p1") != std::string::npos ? QStringLiteral("p1")
									       : QString())
			<< c.members;
	}
}

// Port 99999 is above the highest possible 65535, so the transport refuses the server. The failure
// must be reported once, keep signalling closed and leave the session fit for another room.
TEST(SessionRequests, AnIceServerTheTransportCannotUseIsReportedAndTheNextRoomStillWorks)
{
	auto replies = ScriptedService::default_replies("u1");
	replies["/api/turn-credentials"].body =
		R"({"ice_servers":[{"urls":["turn:127.0.0.1:99999"],"username":"u","credential":"c"}]})";
	auto service = std::make_unique<ScriptedService>(replies);
	DuetcastSession session(nullptr);
	SignalLog log(session);
	// Expected to fail: the signalling status never appears, so the wait runs out after 1 s.
	ASSERT_FALSE(enter_room(session, log, service->base_url(), "Łączenie z sygnalizacją…", 1s));
	EXPECT_EQ(log.errors(), std::vector<std::string>{"ICE server port is out of range"});
	EXPECT_EQ(log.count("status: ready"), 0u);
	EXPECT_TRUE(service->ws_targets().empty());

	// Usable servers next time: the transport starts and the channel opens.
	replies = ScriptedService::default_replies("u1");
	// The new service is created before the old one is destroyed, so it has an address of its own
	// and the session must be given the new URL.
	service = std::make_unique<ScriptedService>(replies);
	session.set_server_url(QUrl(QString::fromStdString(service->base_url())));
	session.login("ja", "x", false);
	ASSERT_TRUE(wait_until([&] { return log.count("status: Zalogowano") == 2; }));
	session.create_room("y");
	ASSERT_TRUE(log.wait_for("status: Pokój połączony — oczekiwanie na PC B"));
	// Both counts span the two attempts: the single "ready" belongs to the second, the single
	// error to the first.
	EXPECT_EQ(log.count("status: ready"), 1u);
	EXPECT_EQ(log.errors().size(), 1u);
}

} // namespace
} // namespace korvan
