// The whole flow against the real service on loopback: two sessions register, meet in a room by
// its invite code, negotiate their transports through the service's relay (host candidates, or
// only the relay candidates of a local coturn) and carry media both ways; then one switches off.
#include "local-service.hpp"
#include "negotiation.hpp"
#include "signaling-proxy.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>

namespace korvan {
namespace {

using namespace test;
using Access = DuetcastSessionTestAccess;

struct FlowCase {
	const char *name;
	LocalService::Ice ice;
	Creator creator;
};

class SessionFlow : public ::testing::TestWithParam<FlowCase> {};

// Sends a video access unit and an Opus packet every turn of the event loop until the other side
// has received both, then checks the first ones arrived whole.
void expect_media(Side &from, Side &to, uint8_t seed)
{
	const std::vector<std::byte> access_unit = make_h264_access_unit(300, seed);
	const std::vector<std::byte> opus = make_payload(80, seed);
	double time = 0;
	ASSERT_TRUE(wait_until([&] {
		time += 0.02;
		from.session.transport()->send_video_frame(access_unit.data(), access_unit.size(), time, true);
		from.session.transport()->send_audio_frame(opus.data(), opus.size(), time);
		return to.video.size() > 0 && to.audio.size() > 0;
	}));
	EXPECT_EQ(to.video.snapshot().front().data, with_long_start_codes(access_unit));
	EXPECT_EQ(to.audio.snapshot().front().data, opus);
}

// "address:port" of every relay candidate the clients sent.
std::set<std::string> relay_addresses(const SignalingProxy &proxy)
{
	static const std::regex relay(R"(candidate:\S+ \d+ \S+ \d+ (\S+) (\d+) typ relay)");
	std::set<std::string> out;
	for (const std::string &frame : proxy.frames()) {
		std::smatch match;
		if (std::regex_search(frame, match, relay))
			out.insert(match[1].str() + ":" + match[2].str());
	}
	return out;
}

std::vector<std::string> non_status(const SignalLog &log)
{
	std::vector<std::string> out;
	for (const std::string &event : log.events())
		if (event.rfind("status: ", 0) != 0)
			out.push_back(event);
	return out;
}

TEST_P(SessionFlow, TwoSessionsMeetNegotiateAndCarryMediaBothWays)
{
	const FlowCase &c = GetParam();
	LocalService service(c.ice);
	ASSERT_NE(service.port(), 0) << service.log();
	SignalingProxy proxy(service.port(), c.ice == LocalService::Ice::Turn);
	const auto meeting = meet(proxy.base_url(), c.creator);
	ASSERT_TRUE(meeting) << service.log();
	Side &creator = *meeting->creator;
	Side &joiner = *meeting->joiner;
	ASSERT_TRUE(wait_until([&] { return creator.connected() && joiner.connected(); }, 15s))
		<< ::testing::PrintToString(creator.log.events()) << ::testing::PrintToString(joiner.log.events());

	// Status lines of the whole way, the same on both sides.
	const std::vector<std::string> expected = {"Duetcast włączony — zaloguj się",
						   "Tworzenie konta…",
						   "Zalogowano",
						   "Pobieranie TURN i tokenu sygnalizacji…",
						   "ready",
						   "Łączenie z sygnalizacją…",
						   "Pokój połączony — oczekiwanie na PC B",
						   "connecting",
						   "connected"};
	EXPECT_EQ(creator.log.statuses(), expected);
	EXPECT_EQ(joiner.log.statuses(), expected);

	EXPECT_TRUE(std::regex_match(meeting->invite_code, std::regex("[A-Z0-9]{6}"))) << meeting->invite_code;
	const std::string creator_name = "authenticated: " + creator.log.username();
	const std::string joiner_name = "authenticated: " + joiner.log.username();
	const auto name_of = [](const std::string &authenticated) { return authenticated.substr(15); };
	const auto creator_events = non_status(creator.log);
	const auto joiner_events = non_status(joiner.log);
	ASSERT_GE(creator_events.size(), 3u);
	ASSERT_GE(joiner_events.size(), 3u);
	// The creator hears of the joiner by presence; the joiner finds the creator in the room reply.
	EXPECT_EQ(std::vector<std::string>(creator_events.begin(), creator_events.begin() + 3),
		  (std::vector<std::string>{creator_name, "room: " + meeting->invite_code,
					    "peer: " + name_of(joiner_name) + " online"}));
	EXPECT_EQ(std::vector<std::string>(joiner_events.begin(), joiner_events.begin() + 3),
		  (std::vector<std::string>{joiner_name, "peer: " + name_of(creator_name) + " online",
					    "room: " + meeting->invite_code}));
	EXPECT_TRUE(creator.log.errors().empty()) << ::testing::PrintToString(creator.log.errors());
	EXPECT_TRUE(joiner.log.errors().empty()) << ::testing::PrintToString(joiner.log.errors());

	// Only the side whose id orders first offers, and only once: the answer and the candidates
	// that follow it do not start another negotiation while the first one connects.
	Side &answerer = meeting->offerer == &creator ? joiner : creator;
	EXPECT_EQ(offers_to(proxy, Access::user_id(answerer.session)), 1u);
	EXPECT_EQ(offers_to(proxy, Access::user_id(meeting->offerer->session)), 0u);

	// The selected pair runs through the TURN server exactly when only relay candidates were passed on.
	const std::set<std::string> relays = relay_addresses(proxy);
	EXPECT_EQ(relays.empty(), c.ice == LocalService::Ice::Stun);
	for (Side *side : {&creator, &joiner}) {
		const auto pc = PeerTransportTestAccess::peer_connection(*side->session.transport());
		ASSERT_TRUE(pc);
		const std::string local = pc->localAddress().value_or("none");
		const std::string remote = pc->remoteAddress().value_or("none");
		EXPECT_EQ(relays.count(local) + relays.count(remote) > 0, c.ice == LocalService::Ice::Turn)
			<< local << " " << remote << " " << ::testing::PrintToString(relays);
	}
	if (c.ice == LocalService::Ice::Turn) {
		EXPECT_GT(proxy.dropped(), 0);
	}

	expect_media(creator, joiner, 1);
	expect_media(joiner, creator, 2);

	// One side switches off: everything of it goes, and the other hears of it from the service.
	// (How soon the other transport notices is the transport's matter: without the DTLS close,
	// only ICE consent tells it.)
	creator.session.set_enabled(false);
	EXPECT_EQ(creator.log.statuses().back(), "Duetcast wyłączony — nie działa w tle");
	EXPECT_FALSE(creator.session.transport()->is_connected());
	EXPECT_TRUE(joiner.log.wait_for("peer: " + name_of(creator_name) + " offline"));
	// Its login went too: switched on again, a call without logging in is refused by the service.
	creator.session.set_enabled(true);
	creator.session.create_room(QStringLiteral("Znowu"));
	EXPECT_TRUE(creator.log.wait_for("error: Sesja wygasła lub jest nieprawidłowa — zaloguj się ponownie."));
}

INSTANTIATE_TEST_SUITE_P(Negotiation, SessionFlow,
			 ::testing::Values(FlowCase{"HostOffererCreated", LocalService::Ice::Stun, Creator::Offerer},
					   FlowCase{"HostOffererJoined", LocalService::Ice::Stun, Creator::Answerer},
					   FlowCase{"RelayOffererCreated", LocalService::Ice::Turn, Creator::Offerer},
					   FlowCase{"RelayOffererJoined", LocalService::Ice::Turn, Creator::Answerer}),
			 [](const ::testing::TestParamInfo<FlowCase> &info) { return std::string(info.param.name); });

} // namespace
} // namespace korvan
