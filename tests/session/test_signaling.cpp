// The signalling channel against a scripted service: the messages the real service never sends,
// the offer rule on ids that differ only slightly, and switching off from every state.
#include "scripted-service.hpp"
#include "session-test-support.hpp"

#include <gtest/gtest.h>

namespace korvan {
namespace {

using namespace test;
using Step = ScriptStep;

const std::string joined_status = "status: Pokój połączony — oczekiwanie na PC B";

std::string presence(const std::string &id, const std::string &name, bool online)
{
	return R"({"type":"presence","user_id":")" + id + R"(","username":")" + name + R"(","online":)" +
	       (online ? "true" : "false") + "}";
}

// A session logged in as user_id that has created a room on the service and waits for "joined".
struct JoinedClient {
	JoinedClient(ScriptedService &service, std::vector<Step> script)
	{
		service.set_script(std::move(script));
		EXPECT_TRUE(enter_room(session, log, service.base_url(), joined_status.substr(8)));
	}
	// The events after "joined".
	std::vector<std::string> after_joined() const
	{
		const auto &all = log.events();
		auto at = std::find(all.begin(), all.end(), joined_status);
		return at == all.end() ? std::vector<std::string>{} : std::vector<std::string>(at + 1, all.end());
	}
	DuetcastSession session{nullptr};
	SignalLog log{session};
};

// "*" at the end of an expected event matches any rest.
bool matches(const std::vector<std::string> &seen, const std::vector<std::string> &expected)
{
	if (seen.size() != expected.size())
		return false;
	for (size_t i = 0; i < seen.size(); i++) {
		const std::string &e = expected[i];
		if (!e.empty() && e.back() == '*' ? seen[i].rfind(e.substr(0, e.size() - 1), 0) != 0 : seen[i] != e)
			return false;
	}
	return true;
}

struct ScriptCase {
	const char *name;
	const char *own_id;
	std::vector<Step> script;
	std::vector<std::string> events; // after "joined"
	size_t offers;
	const char *offer_to = "";
};

TEST(SessionSignaling, ScriptedMessages)
{
	const std::string offer_garbage =
		R"({"type":"offer","from_user_id":"peer-1","from_username":"Ola","payload":{"type":"offer","sdp":"garbage"}})";
	const ScriptCase cases[] = {
		{"error shows its code, not its message",
		 "u1",
		 {Step::send(R"({"type":"error","code":"not-in-room","message":"Nie jesteś w pokoju"})")},
		 {"error: not-in-room"},
		 0},
		{"offer the transport cannot parse, then the next message",
		 "u1",
		 {Step::send(offer_garbage), Step::send(presence("peer-1", "Ola", false))},
		 {"peer: Ola online", "error: *", "peer: Ola offline"},
		 0},
		{"frames that are not JSON objects and binary frames have no effect",
		 "u1",
		 {Step::send("not json{"), Step::send("[1,2]"), Step::send(""),
		  Step::binary(R"({"type":"error","code":"binary"})"),
		  Step::send(R"({"type":"error","code":"after"})")},
		 {"error: after"},
		 0},
		{"presence about oneself", "u1", {Step::send(presence("u1", "ja", true))}, {}, 0},
		{"peer going offline only updates",
		 "a1",
		 {Step::send(presence("b1", "Ola", false))},
		 {"peer: Ola offline"},
		 0},
		{"relayed message of another type records its sender",
		 "u1",
		 {Step::send(R"({"type":"bye","from_user_id":"peer-2","from_username":"Ewa","payload":{}})")},
		 {"peer: Ewa online"},
		 0},
		{"only a change of the peer is reported, not each message that vouches for it",
		 "a1",
		 {Step::send(presence("b1", "Ola", true)), Step::send(presence("b1", "Ola", true)),
		  Step::send(R"({"type":"bye","from_user_id":"b1","from_username":"Ola","payload":{}})"),
		  Step::send(presence("b1", "Ola", false)), Step::send(presence("b1", "Ola", true))},
		 {"peer: Ola online", "peer: Ola offline", "peer: Ola online", "status: ready"},
		 2,
		 "b1"},
		{"server closes the channel", "u1", {Step::close()}, {"status: Sygnalizacja rozłączona"}, 0},
		{"lower last letter offers",
		 "user-a",
		 {Step::send(presence("user-b", "B", true))},
		 {"peer: B online"},
		 1,
		 "user-b"},
		{"higher last letter only answers",
		 "user-b",
		 {Step::send(presence("user-a", "A", true))},
		 {"peer: A online"},
		 0},
		{"upper case orders before lower case",
		 "User-b",
		 {Step::send(presence("user-a", "A", true))},
		 {"peer: A online"},
		 1,
		 "user-a"},
		{"lower case waits for upper case",
		 "user-a",
		 {Step::send(presence("User-b", "B", true))},
		 {"peer: B online"},
		 0},
		{"proper prefix offers",
		 "abc",
		 {Step::send(presence("abcd", "D", true))},
		 {"peer: D online"},
		 1,
		 "abcd"},
		{"longer id only answers", "abcd", {Step::send(presence("abc", "C", true))}, {"peer: C online"}, 0},
	};
	for (const ScriptCase &c : cases) {
		ScriptedService service(ScriptedService::default_replies(c.own_id));
		JoinedClient client(service, c.script);
		ASSERT_FALSE(HasFailure()) << c.name;
		ASSERT_TRUE(wait_until([&] {
			return client.after_joined().size() >= c.events.size() &&
			       service.frames_of_type("offer").size() >= c.offers;
		})) << c.name;
		spin(300ms);

		EXPECT_TRUE(matches(client.after_joined(), c.events))
			<< c.name << ": " << ::testing::PrintToString(client.after_joined());
		const auto offers = service.frames_of_type("offer");
		EXPECT_EQ(offers.size(), c.offers) << c.name;
		for (const std::string &offer : offers) {
			EXPECT_NE(offer.find(std::string(R"("to_user_id":")") + c.offer_to + "\""), std::string::npos);
			EXPECT_NE(offer.find(R"("payload":{"sdp":"v=0\r\n)"), std::string::npos) << offer;
			EXPECT_NE(offer.find(R"("type":"offer"},"to_user_id")"), std::string::npos) << offer;
		}
		// Candidates go out only to a known peer; the transport keeps running throughout: "ready"
		// came on joining and again only where the case starts the link anew.
		for (const std::string &candidate : service.frames_of_type("ice-candidate"))
			EXPECT_EQ(candidate.find(R"("to_user_id":"")"), std::string::npos)
				<< c.name << ": " << candidate;
		const size_t restarts = size_t(std::count(c.events.begin(), c.events.end(), "status: ready"));
		EXPECT_EQ(client.log.count("status: ready"), 1 + restarts) << c.name;
		EXPECT_EQ(client.log.joined(), c.script.back().kind != Step::Kind::Close) << c.name;
	}
}

TEST(SessionSignaling, OfferingSideSendsItsCandidatesToThePeer)
{
	ScriptedService service(ScriptedService::default_replies("a1"));
	JoinedClient client(service, {Step::send(presence("b1", "B", true))});
	ASSERT_TRUE(wait_until([&] { return !service.frames_of_type("ice-candidate").empty(); }));
	const std::string candidate = service.frames_of_type("ice-candidate").front();
	EXPECT_NE(candidate.find(R"({"payload":{"candidate":"candidate:)"), std::string::npos) << candidate;
	EXPECT_NE(candidate.find(R"(,"to_user_id":"b1","type":"ice-candidate"})"), std::string::npos) << candidate;
	EXPECT_NE(candidate.find(R"("mid":")"), std::string::npos) << candidate;
}

// How far the flow has got when the switch goes off.
enum class Stage { On, LoginInFlight, LoggedIn, CredentialsPending, Joined, Offered };

TEST(SessionSignaling, SwitchingOffFromEveryStateClearsEverything)
{
	const std::pair<Stage, const char *> stages[] = {
		{Stage::On, "on"},
		{Stage::LoginInFlight, "login in flight"},
		{Stage::LoggedIn, "logged in"},
		{Stage::CredentialsPending, "credentials pending"},
		{Stage::Joined, "joined"},
		{Stage::Offered, "offer made"},
	};
	for (const auto &[stage, name] : stages) {
		auto replies = ScriptedService::default_replies("a1");
		if (stage == Stage::LoginInFlight)
			replies["/api/login"].delay = 3s;
		if (stage == Stage::CredentialsPending)
			replies["/api/turn-credentials"].delay = 3s;
		ScriptedService service(replies);
		service.set_script(stage == Stage::Offered ? std::vector<Step>{Step::send(presence("b1", "B", true))}
							   : std::vector<Step>{});
		DuetcastSession session(nullptr);
		SignalLog log(session);
		session.set_server_url(QUrl(QString::fromStdString(service.base_url())));
		session.set_enabled(true);
		if (stage != Stage::On) {
			session.login("ja", "x", false);
			if (stage == Stage::LoginInFlight) {
				ASSERT_TRUE(wait_until([&] { return service.requests().size() == 1; })) << name;
			} else {
				ASSERT_TRUE(log.wait_for("status: Zalogowano")) << name;
			}
		}
		if (stage >= Stage::CredentialsPending) {
			session.create_room("x");
			ASSERT_TRUE(wait_until([&] { return service.requests().size() == 4; })) << name;
		}
		if (stage >= Stage::Joined) {
			ASSERT_TRUE(log.wait_for(joined_status)) << name;
		}
		if (stage == Stage::Offered) {
			ASSERT_TRUE(wait_until([&] { return !service.frames_of_type("offer").empty(); })) << name;
		}

		session.set_enabled(false);
		session.set_enabled(false);
		const size_t events = log.events().size();
		spin(300ms);
		EXPECT_EQ(log.events().size(), events) << name << ": nothing follows the switch-off";
		EXPECT_EQ(log.events().back(), "status: Duetcast wyłączony — nie działa w tle") << name;
		EXPECT_EQ(log.count("status: Duetcast wyłączony — nie działa w tle"), 1u) << name;
		EXPECT_FALSE(session.transport()->is_connected()) << name;
		EXPECT_TRUE(log.errors().empty()) << name;

		// Nothing of before is left: switched on again without logging in, a new room goes
		// without a token, and its channel and the transport start anew.
		const size_t requests = service.requests().size(), channels = service.ws_targets().size();
		const size_t ready = log.count("status: ready");
		session.set_enabled(true);
		session.create_room("y");
		ASSERT_TRUE(wait_until([&] { return log.count(joined_status) == (stage >= Stage::Joined ? 2u : 1u); }))
			<< name;
		const auto sent = service.requests();
		for (size_t i = requests; i < sent.size(); i++)
			EXPECT_FALSE(sent[i].has_header("authorization")) << name << ": " << sent[i].target;
		EXPECT_EQ(service.ws_targets().size(), channels + 1) << name;
		EXPECT_GT(log.count("status: ready"), ready) << name;
	}
}

TEST(SessionSignaling, SwitchingOnAgainOpensAFreshChannelAndRestartsTheTransport)
{
	auto replies = ScriptedService::default_replies("a1");
	ScriptedService service(replies);
	JoinedClient client(service, {Step::send(presence("b1", "B", true))});
	ASSERT_TRUE(wait_until([&] { return service.frames_of_type("offer").size() == 1; }));
	client.session.set_enabled(false);
	client.session.set_enabled(true);
	EXPECT_EQ(client.log.count("status: Duetcast włączony — zaloguj się"), 2u);
	client.session.login("ja", "x", false);
	ASSERT_TRUE(wait_until([&] { return client.log.count("status: Zalogowano") == 2; }));
	client.session.join_room("abc234");
	ASSERT_TRUE(wait_until([&] { return client.log.count(joined_status) == 2; }));
	ASSERT_TRUE(wait_until([&] { return service.frames_of_type("offer").size() == 2; }));

	EXPECT_EQ(service.ws_targets().size(), 2u);
	EXPECT_EQ(service.frames_of_type("join").size(), 2u);
	EXPECT_EQ(client.log.count("status: ready"), 2u);
	// Each offer comes from its own peer connection.
	const auto offers = service.frames_of_type("offer");
	EXPECT_NE(offers[0], offers[1]);
}

TEST(SessionSignaling, ANewRoomReplacesTheChannelWithoutTheOldOneDisturbingIt)
{
	ScriptedService service(ScriptedService::default_replies("u1"));
	JoinedClient client(service, {});
	client.session.create_room("drugi");
	ASSERT_TRUE(wait_until([&] { return client.log.count(joined_status) == 2; }));
	spin(500ms);
	// The first socket is gone, but its closing reports nothing and leaves the new join standing.
	EXPECT_EQ(client.log.count("status: Sygnalizacja rozłączona"), 0u);
	EXPECT_TRUE(client.log.joined());
	EXPECT_EQ(service.ws_targets().size(), 2u);
	// The transport keeps running across rooms: "ready" came once.
	EXPECT_EQ(client.log.count("status: ready"), 1u);
	EXPECT_TRUE(client.log.errors().empty());
}

} // namespace
} // namespace korvan
