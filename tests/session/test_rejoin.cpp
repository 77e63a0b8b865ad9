// A member that leaves the room and comes back is linked again without the other side touching
// anything: whether it left a working link behind, or an offer was relayed while it was away.
#include "local-service.hpp"
#include "negotiation.hpp"

#include <gtest/gtest.h>

namespace korvan {
namespace {

using namespace test;
using Access = DuetcastSessionTestAccess;

// Media sent by `from` until `to` has one video and one audio frame.
bool media_arrives(Side &from, Side &to)
{
	const std::vector<std::byte> access_unit = make_h264_access_unit(300, 7);
	const std::vector<std::byte> opus = make_payload(80, 7);
	to.video.clear();
	to.audio.clear();
	double time = 0;
	return wait_until([&] {
		time += 0.02;
		from.session.transport()->send_video_frame(access_unit.data(), access_unit.size(), time, true);
		from.session.transport()->send_audio_frame(opus.data(), opus.size(), time);
		return to.video.size() > 0 && to.audio.size() > 0;
	});
}

// Switches the side off, on again, logs it in and lets it join the room by its code.
bool come_back(Side &side, const QString &name, const std::string &invite_code)
{
	side.session.set_enabled(false);
	side.log.clear();
	side.session.set_enabled(true);
	side.session.login(name, QStringLiteral("hasło-testowe-1"), false);
	if (!side.log.wait_for("status: Zalogowano"))
		return false;
	side.session.join_room(QString::fromStdString(invite_code));
	return true;
}

enum class Leaver { Offerer, Answerer };

struct RejoinCase {
	const char *name;
	Leaver leaver;
};

class SessionRejoin : public ::testing::TestWithParam<RejoinCase> {};

TEST_P(SessionRejoin, AMemberThatSwitchesOffAndJoinsAgainIsLinkedAgain)
{
	LocalService service;
	ASSERT_NE(service.port(), 0) << service.log();
	const auto meeting = meet(service.base_url(), Creator::Offerer);
	ASSERT_TRUE(meeting) << service.log();
	Side &offerer = *meeting->offerer;
	Side &answerer = meeting->offerer == meeting->creator.get() ? *meeting->joiner : *meeting->creator;
	ASSERT_TRUE(wait_until([&] { return offerer.connected() && answerer.connected(); }, 15s));

	Side &leaver = GetParam().leaver == Leaver::Offerer ? offerer : answerer;
	Side &stayer = &leaver == &offerer ? answerer : offerer;
	const QString name = QString::fromStdString(leaver.log.username());
	stayer.log.clear();
	ASSERT_TRUE(come_back(leaver, name, meeting->invite_code));

	ASSERT_TRUE(wait_until([&] { return leaver.connected() && stayer.connected(); }, 15s))
		<< ::testing::PrintToString(leaver.log.events()) << ::testing::PrintToString(stayer.log.events());
	EXPECT_TRUE(media_arrives(leaver, stayer));
	EXPECT_TRUE(media_arrives(stayer, leaver));
	EXPECT_TRUE(stayer.log.errors().empty()) << ::testing::PrintToString(stayer.log.errors());
}

INSTANTIATE_TEST_SUITE_P(Rejoin, SessionRejoin,
			 ::testing::Values(RejoinCase{"OffererLeaves", Leaver::Offerer},
					   RejoinCase{"AnswererLeaves", Leaver::Answerer}),
			 [](const ::testing::TestParamInfo<RejoinCase> &info) { return std::string(info.param.name); });

// The creator goes away before the offering side joins: the offer made on "joined" is relayed to
// nobody, and the link comes up once the creator is back.
TEST(SessionRejoinOrder, AnOfferRelayedWhileThePeerWasAwayIsMadeAgainWhenItComesBack)
{
	LocalService service;
	ASSERT_NE(service.port(), 0) << service.log();
	Side a(service.base_url());
	Side b(service.base_url());
	ASSERT_TRUE(a.register_as(QStringLiteral("wanda")));
	ASSERT_TRUE(b.register_as(QStringLiteral("witold")));
	const bool a_first = Access::user_id(a.session).toStdU16String() < Access::user_id(b.session).toStdU16String();
	Side &offerer = a_first ? a : b;
	Side &creator = a_first ? b : a;
	const QString creator_name = QString::fromStdString(creator.log.username());

	creator.session.create_room(QStringLiteral("Duet"));
	ASSERT_TRUE(creator.log.wait_for("status: Pokój połączony — oczekiwanie na PC B"));
	std::string code;
	for (const std::string &event : creator.log.events())
		if (event.rfind("room: ", 0) == 0)
			code = event.substr(6);
	creator.session.set_enabled(false);

	offerer.session.join_room(QString::fromStdString(code));
	ASSERT_TRUE(offerer.log.wait_for("peer: " + creator_name.toStdString() + " offline"));
	ASSERT_TRUE(offerer.log.wait_for("status: Pokój połączony — oczekiwanie na PC B"));
	spin(300ms);

	ASSERT_TRUE(come_back(creator, creator_name, code));
	ASSERT_TRUE(wait_until([&] { return offerer.connected() && creator.connected(); }, 15s))
		<< ::testing::PrintToString(offerer.log.events()) << ::testing::PrintToString(creator.log.events());
	EXPECT_TRUE(media_arrives(offerer, creator));
	EXPECT_TRUE(media_arrives(creator, offerer));
}

} // namespace
} // namespace korvan
