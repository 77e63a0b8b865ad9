// The dock's reactions driven through its widgets against the real service on loopback: the master
// switch, logging in, rooms, the enabled-state phases, the error lines, and two docks of this
// process linking up, starting their senders and showing the media status line.
#include "dock/dock-fixture.hpp"
#include "dock/status-trail.hpp"
#include "dock/test-sources.hpp"

#include "clients.hpp"
#include "in_process_server.hpp"

#include <boost/json.hpp>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QRegularExpression>

#include <atomic>
#include <memory>

using namespace duetcast_test;

namespace {

const QStringList kInputs = {"master_switch",      "server_edit",     "login_edit",         "password_edit",
			     "login_button",       "register_button", "room_name_edit",     "invite_code_edit",
			     "create_room_button", "join_button",     "video_source_combo", "send_audio_check",
			     "encoder_combo",      "quality_combo",   "refresh_button",     "audio_source_combo"};

enum class Phase { Off, LoggedOut, LoggedIn, InARoom };

// Which inputs each phase enables.
QStringList enabled_in(Phase phase, bool send_audio)
{
	QStringList names;
	for (const QString &name : kInputs) {
		bool on = false;
		if (name == "master_switch")
			on = true;
		else if (QStringList{"server_edit", "login_edit", "password_edit", "login_button", "register_button"}
				 .contains(name))
			on = phase == Phase::LoggedOut;
		else if (name == "room_name_edit" || name == "invite_code_edit")
			on = phase == Phase::LoggedIn || phase == Phase::InARoom;
		else if (name == "create_room_button" || name == "join_button")
			on = phase == Phase::LoggedIn;
		else if (name == "audio_source_combo")
			on = phase != Phase::Off && send_audio;
		else
			on = phase != Phase::Off;
		if (on)
			names << name;
	}
	return names;
}

const QString kSwitchedOff = QStringLiteral("Duetcast wyłączony — nie działa w tle");
const QString kSwitchedOn = QStringLiteral("Duetcast włączony — zaloguj się");
const QString kWaitingForPeer = QStringLiteral("Media: oczekiwanie na połączenie drugiego PC");
const QRegularExpression kRoomCode(QStringLiteral("^Kod pokoju: ([A-Z0-9]{6}) — wpisz go na drugim PC$"));
const QRegularExpression kMediaLinked(QStringLiteral(
	"^Media: połączone · ścieżki V:(OK|czeka) A:(OK|czeka) · koder (\\S+) · jakość ([^·]+) · audio "
	"(wysyłane|wyłączone) · "
	"wysłano (\\d+) KB · odebrano (\\d+) KB · dekoder V:(\\d+) A:(\\d+) · błędy V:(\\d+) A:(\\d+)$"));

class DockReactions : public testing::Test {
protected:
	static void SetUpTestSuite()
	{
		dock_application();
		register_test_sources();
		server = std::make_unique<duetcast::testing::TestServer>();
	}
	static void TearDownTestSuite() { server.reset(); }

	static QString server_address() { return QStringLiteral("http://127.0.0.1:%1").arg(server->port()); }
	// A user name no other test of this run has taken.
	static QString fresh_user(const char *stem)
	{
		static std::atomic<int> counter{0};
		return QStringLiteral("%1%2").arg(QLatin1String(stem)).arg(++counter);
	}

	// Switches on, types the address and the credentials, and presses a button of the form.
	static void sign_in(Dock &dock, const QString &user, const char *button)
	{
		if (!dock.find<QCheckBox>("master_switch")->isChecked())
			dock.click("master_switch");
		dock.set_text("server_edit", server_address());
		dock.set_text("login_edit", user);
		dock.set_text("password_edit", QStringLiteral("tajne-haslo-123"));
		dock.click(button);
	}
	static bool shows(const Dock &dock, const char *label, const QString &text, int timeout_ms = 10000)
	{
		return pump_until([&] { return dock.label(label) == text; }, timeout_ms);
	}
	static QString room_code(const Dock &dock)
	{
		return kRoomCode.match(dock.label("room_code_label")).captured(1);
	}
	// The service's id of a user, as its log-in reply tells it.
	static std::string user_id(const QString &user)
	{
		const auto reply = duetcast::testing::http(server->port(), "POST", "/api/login",
							   R"({"username":")" + user.toStdString() +
								   R"(","password":"tajne-haslo-123"})");
		return std::string(reply.json.at("user").at("id").as_string());
	}
	static QRegularExpressionMatch media_line(const Dock &dock)
	{
		return kMediaLinked.match(dock.label("media_label"));
	}

	static std::unique_ptr<duetcast::testing::TestServer> server;
	PrivateSettings settings;
};

std::unique_ptr<duetcast::testing::TestServer> DockReactions::server;

TEST_F(DockReactions, SwitchLogInRoomAndSwitchOffThroughThePhases)
{
	Dock dock;
	EXPECT_EQ(dock.enabled_among(kInputs), enabled_in(Phase::Off, true));
	// Nothing reaches the service before the switch is on: the form cannot even be used.
	dock.click("login_button");
	pump_for(200);
	EXPECT_EQ(dock.label("status_label"), kSwitchedOff);

	dock.click("master_switch");
	EXPECT_EQ(dock.label("status_label"), kSwitchedOn);
	// A label's accessible name follows its text.
	EXPECT_EQ(dock.accessible_name("status_label"), kSwitchedOn);
	EXPECT_EQ(dock.enabled_among(kInputs), enabled_in(Phase::LoggedOut, true));
	EXPECT_TRUE(shows(dock, "media_label", kWaitingForPeer, 1500));

	// The service refuses an unknown account; its message follows the prefix.
	const QString user = fresh_user("ola");
	sign_in(dock, user, "login_button");
	EXPECT_TRUE(pump_until([&] { return dock.label("status_label").startsWith("Błąd: "); }));
	EXPECT_GT(dock.label("status_label").size(), QStringLiteral("Błąd: ").size());
	EXPECT_EQ(dock.enabled_among(kInputs), enabled_in(Phase::LoggedOut, true));

	// The session's "Zalogowano" follows the dock's own "Zalogowano jako …" and replaces it.
	sign_in(dock, user, "register_button");
	EXPECT_TRUE(shows(dock, "status_label", "Zalogowano"));
	EXPECT_EQ(dock.find<QLineEdit>("password_edit")->text(), "");
	EXPECT_EQ(dock.enabled_among(kInputs), enabled_in(Phase::LoggedIn, true));

	dock.set_text("invite_code_edit", "ABCDEFG");
	EXPECT_EQ(dock.find<QLineEdit>("invite_code_edit")->text(), "ABCDEF");

	dock.set_text("room_name_edit", "Pokój testowy");
	dock.click("create_room_button");
	EXPECT_TRUE(pump_until([&] { return !room_code(dock).isEmpty(); }))
		<< dock.label("room_code_label").toStdString();
	EXPECT_EQ(dock.enabled_among(kInputs), enabled_in(Phase::InARoom, true));
	EXPECT_TRUE(pump_until([&] { return dock.label("status_label") == "Pokój połączony — oczekiwanie na PC B"; }))
		<< dock.label("status_label").toStdString();
	// Inside the room its name and the code field can be read but not edited: a new code typed
	// there would join nothing.
	dock.set_text("invite_code_edit", "QQQQQQ");
	dock.set_text("room_name_edit", "Inny pokój");
	EXPECT_EQ(dock.find<QLineEdit>("invite_code_edit")->text(), "ABCDEF");
	EXPECT_EQ(dock.find<QLineEdit>("room_name_edit")->text(), "Pokój testowy");

	// Without sound the sound list stays disabled in every phase but Off, where all are.
	dock.click("send_audio_check");
	EXPECT_EQ(dock.enabled_among(kInputs), enabled_in(Phase::InARoom, false));
	dock.click("send_audio_check");

	dock.click("master_switch");
	EXPECT_EQ(dock.label("status_label"), kSwitchedOff);
	EXPECT_EQ(dock.label("media_label"), "Media: wyłączone");
	EXPECT_EQ(dock.label("room_code_label"), "Kod pokoju pojawi się tutaj");
	EXPECT_EQ(dock.enabled_among(kInputs), enabled_in(Phase::Off, true));
	// The timer goes on, but leaves the media line alone while off.
	pump_for(1300);
	EXPECT_EQ(dock.label("media_label"), "Media: wyłączone");

	// On again: logged out, the login kept, the password field empty.
	dock.click("master_switch");
	EXPECT_EQ(dock.enabled_among(kInputs), enabled_in(Phase::LoggedOut, true));
	EXPECT_EQ(dock.find<QLineEdit>("login_edit")->text(), user);
	EXPECT_EQ(dock.find<QLineEdit>("password_edit")->text(), "");
	// Leaving the room by the switch makes its fields editable for the next log-in.
	EXPECT_FALSE(dock.find<QLineEdit>("invite_code_edit")->isReadOnly());
	EXPECT_FALSE(dock.find<QLineEdit>("room_name_edit")->isReadOnly());
	dock.click("master_switch");
}

TEST_F(DockReactions, JoiningAWrongCodeShowsTheServiceError)
{
	Dock dock;
	sign_in(dock, fresh_user("bartek"), "register_button");
	ASSERT_TRUE(shows(dock, "status_label", "Zalogowano"));
	dock.set_text("invite_code_edit", "zz zz");
	dock.click("join_button");
	EXPECT_TRUE(pump_until([&] { return dock.label("status_label").startsWith("Błąd: "); }))
		<< dock.label("status_label").toStdString();
	EXPECT_EQ(dock.label("room_code_label"), "Kod pokoju pojawi się tutaj");
	EXPECT_EQ(dock.enabled_among(kInputs), enabled_in(Phase::LoggedIn, true));
	dock.click("master_switch");
}

// Two docks of this process link up through the service; each starts sending only once it has
// the sources it needs, and reports through its status and media lines.
TEST_F(DockReactions, TwoDocksLinkAndStartSendingThroughEitherDoor)
{
	OBSSourceAutoRelease camera = create_input("duetcast_test_picture", "Kamera");
	OBSSourceAutoRelease film = create_input("duetcast_test_av", "Film");
	OBSSourceAutoRelease vanishing = create_input("duetcast_test_tone", "Znikający");
	OBSSourceAutoRelease shown = create_remote_source("Drugi PC");
	Dock a, b;
	StatusTrail trail_a(a.find<QObject>("duetcast_session"), a.find<QLabel>("status_label"));
	StatusTrail trail_b(b.find<QObject>("duetcast_session"), b.find<QLabel>("status_label"));

	const QString user_a = fresh_user("anna"), user_b = fresh_user("bogdan");
	sign_in(a, user_a, "register_button");
	ASSERT_TRUE(shows(a, "status_label", "Zalogowano"));
	a.click("create_room_button");
	ASSERT_TRUE(pump_until([&] { return !room_code(a).isEmpty(); }));

	sign_in(b, user_b, "register_button");
	ASSERT_TRUE(shows(b, "status_label", "Zalogowano"));
	b.set_text("invite_code_edit", room_code(a).toLower());
	b.click("join_button");
	EXPECT_TRUE(pump_until([&] { return room_code(b) == room_code(a); }));
	const QString code = room_code(a);

	// Linked with nothing chosen: both receive, neither sends, and both say what is missing.
	const QString hint = QStringLiteral("Połączono — odbiór aktywny; wybierz obraz i audio, aby także wysyłać");
	EXPECT_TRUE(pump_until([&] { return trail_a.contains(hint) && trail_b.contains(hint); }, 20000))
		<< trail_a.texts.join(" | ").toStdString() << "\n"
		<< trail_b.texts.join(" | ").toStdString();
	ASSERT_TRUE(pump_until([&] { return media_line(a).hasMatch() && media_line(b).hasMatch(); }, 3000))
		<< a.label("media_label").toStdString() << "\n"
		<< b.label("media_label").toStdString();
	EXPECT_EQ(media_line(a).captured(3), "nieaktywny");
	EXPECT_EQ(media_line(a).captured(4), "Wysoka jakość");

	// A: a picture alone is not enough while sound is on; turning sound off starts sending.
	a.choose("video_source_combo", "Kamera");
	pump_for(300);
	EXPECT_EQ(media_line(a).captured(3), "nieaktywny");
	a.click("send_audio_check");
	EXPECT_TRUE(pump_until([&] { return media_line(a).captured(3) == "obs_x264"; }, 5000))
		<< a.label("media_label").toStdString();
	EXPECT_EQ(media_line(a).captured(5), "wyłączone");

	// B: a sound source that OBS no longer has makes the start fail with the sender's message.
	b.choose("video_source_combo", "Film");
	obs_source_remove(vanishing);
	vanishing = nullptr;
	obs_wait_for_destroy_queue();
	b.choose("audio_source_combo", "Znikający");
	EXPECT_EQ(b.label("status_label"), "Błąd kodera: Nie znaleziono wybranego źródła dźwięku");
	// Choosing one that exists starts sending without any new status.
	b.choose("quality_combo", "Niska");
	b.choose("audio_source_combo", "Film");
	EXPECT_TRUE(pump_until([&] { return media_line(b).captured(3) == "obs_x264"; }, 5000))
		<< b.label("media_label").toStdString();
	EXPECT_EQ(media_line(b).captured(4), "Niska");
	EXPECT_EQ(media_line(b).captured(5), "wysyłane");

	// Both tracks open, bytes flow both ways, and the counters move once a second.
	EXPECT_TRUE(pump_until(
		[&] {
			const auto line = media_line(b);
			return line.captured(1) == "OK" && line.captured(2) == "OK" &&
			       line.captured(6).toULongLong() > 0 && line.captured(7).toULongLong() > 0 &&
			       line.captured(8).toULongLong() > 0;
		},
		10000))
		<< b.label("media_label").toStdString();
	const qulonglong sent_before = media_line(a).captured(6).toULongLong();
	EXPECT_TRUE(pump_until([&] { return media_line(a).captured(6).toULongLong() > sent_before; }, 3000));

	// A switches off: its sender stops first and its lines reset. B sees its peer leave, and once
	// its transport reports the loss, B stops sending too.
	a.click("master_switch");
	EXPECT_EQ(a.label("media_label"), "Media: wyłączone");
	EXPECT_EQ(a.label("room_code_label"), "Kod pokoju pojawi się tutaj");
	// Whichever comes last of the peer's leaving and the transport's loss stays shown.
	EXPECT_TRUE(pump_until([&] {
		const QString status = b.label("status_label");
		return status == user_a + " · offline" || status == "disconnected" || status == "closed";
	})) << b.label("status_label").toStdString();
	EXPECT_TRUE(shows(b, "media_label", kWaitingForPeer, 20000)) << b.label("media_label").toStdString();

	// A side that stayed on keeps its old connection, so both go through the switch again. The
	// side whose id orders first offers as soon as it has joined; it joins last, so that its
	// offer finds the other side present. Linked anew, each sends by itself with the choices it
	// kept.
	b.click("master_switch");
	const bool a_offers = user_id(user_a) < user_id(user_b);
	const std::vector<Dock *> join_order = a_offers ? std::vector<Dock *>{&b, &a} : std::vector<Dock *>{&a, &b};
	for (Dock *dock : join_order) {
		sign_in(*dock, dock == &a ? user_a : user_b, "login_button");
		ASSERT_TRUE(shows(*dock, "status_label", "Zalogowano"));
		dock->set_text("invite_code_edit", code);
		dock->click("join_button");
		ASSERT_TRUE(pump_until([&] { return room_code(*dock) == code; }));
	}
	for (Dock *dock : {&a, &b})
		EXPECT_TRUE(pump_until([&] { return media_line(*dock).captured(3) == "obs_x264"; }, 20000))
			<< dock->label("status_label").toStdString() << "\n"
			<< dock->label("media_label").toStdString();

	a.click("master_switch");
	b.click("master_switch");
	EXPECT_EQ(b.label("media_label"), "Media: wyłączone");
	obs_source_remove(camera);
	obs_source_remove(film);
}

} // namespace
