// The guest page in headless Chromium against the real service (in this process, serving the page
// itself) and an OBS side: duetcast-dock-peer, headless libobs with the module, its dock, a moving
// pattern with a 440 Hz tone and the remote source. Chromium's camera and microphone play files
// written here (a picture of two flat colours, a 440 Hz tone), so each side can check what the
// other sends. Prints the time from the guest's click on "Dołącz" to the first picture on each side.
#include "guest-test-parts.hpp"
#include "coturn.hpp"
#include "in_process_server.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using duetcast::testing::http;
using duetcast::testing::TempDir;
using duetcast::testing::TestServer;
using namespace guest_test;

class GuestPage : public ::testing::Test {
protected:
	void SetUp() override
	{
		if (!std::filesystem::exists("/usr/bin/chromium") ||
		    !std::filesystem::exists(PLAYWRIGHT_NODE_MODULES "/playwright-core"))
			GTEST_SKIP() << "Chromium or playwright-core (scripts/install-deps.sh) is missing";
	}

	std::string page_url() const { return "http://127.0.0.1:" + std::to_string(server.port()) + "/"; }

	// An OBS account and a guest account whose ids order as asked: the member whose id orders
	// first offers, so the roles of two fresh accounts pick which side makes the offer.
	std::pair<Account, Account> accounts(const std::string &tag, bool guest_offers)
	{
		Account one = register_account(server.port(), "konto-" + tag + "-1");
		Account two = register_account(server.port(), "konto-" + tag + "-2");
		if (one.id > two.id)
			std::swap(one, two);
		return guest_offers ? std::make_pair(two, one) : std::make_pair(one, two);
	}

	// A room made by `owner`; its invite code.
	std::string room_of(const std::string &owner)
	{
		const auto reply = http(server.port(), "POST", "/api/rooms", R"({"name":"Gość"})",
					access_token(server.port(), owner));
		return std::string(reply.json.at("room").at("invite_code").as_string());
	}

	TestServer server{[](duetcast::Config &config) { config.page_dir = DUETCAST_PAGE_FOLDER; }};
	MediaFiles media;
};

// The guest joins the room OBS made; each side shows what the other sends. The offer comes
// from whichever side's user id orders first, so both ways are run.
TEST_F(GuestPage, OBSAndGuestSeeAndHearEachOtherWhicheverSideOffers)
{
	for (const bool guest_offers : {true, false}) {
		SCOPED_TRACE(guest_offers ? "the guest offers" : "OBS offers");
		const auto [obs, guest] = accounts(guest_offers ? "a" : "b", guest_offers);

		ObsSide side;
		ASSERT_EQ(side.ask("on " + page_url() + " " + obs.name + " login"), "ok");
		Answer created(side.ask("create"));
		ASSERT_EQ(created.tag, "code");
		const auto code = created.next<std::string>();

		Guest browser(page_url(), media);
		const std::int64_t clicked = browser.join(guest.name, kPassword, code);

		// OBS shows the guest's camera: its size and its colours, and the guest's tone.
		const std::string line = side.ask("picture");
		Answer picture(line);
		ASSERT_EQ(picture.tag, "picture") << line << "\n" << browser.transcript();
		const auto first_picture_ns = picture.next<std::int64_t>();
		EXPECT_NEAR(picture.next<int>(), kCameraY, 12) << line;
		EXPECT_NEAR(picture.next<int>(), kCameraU, 12) << line;
		EXPECT_NEAR(picture.next<int>(), kCameraV, 12) << line;
		EXPECT_EQ(picture.next<std::string>(),
			  std::to_string(kCameraWidth) + "x" + std::to_string(kCameraHeight))
			<< line;
		Answer tone(side.ask("tone"));
		ASSERT_EQ(tone.tag, "tone");
		// The browser's sound processing lowers the level; the tone itself stands out all the same.
		EXPECT_GT(tone.next<double>(), 0.05) << "peak";
		EXPECT_GT(tone.next<double>(), 20.0) << "440 Hz over its neighbours";

		// The page plays the OBS pattern (green in its left half) at the size OBS sends.
		const json::value shown = browser.playing();
		ASSERT_TRUE(shown.is_object()) << browser.transcript();
		const auto &page = shown.as_object();
		EXPECT_EQ(page.at("width").to_number<int>(), 1280) << shown;
		EXPECT_EQ(page.at("height").to_number<int>(), 720) << shown;
		EXPECT_GE(page.at("frames").to_number<int>(), page.at("framesBefore").to_number<int>() + 10) << shown;
		EXPECT_GE(page.at("decoded").to_number<int>(), page.at("decodedBefore").to_number<int>() + 10) << shown;
		const auto &rgb = page.at("rgb").as_array();
		EXPECT_LT(rgb[0].to_number<int>(), 80) << shown;
		EXPECT_GT(rgb[1].to_number<int>(), 150) << shown;
		EXPECT_LT(rgb[2].to_number<int>(), 80) << shown;
		EXPECT_EQ(page.at("sentCodec").as_string(), "H264") << shown;
		EXPECT_EQ(page.at("error").as_string(), "") << shown;
		EXPECT_TRUE(page.at("blocked").as_array().empty()) << "refused by the page's policy: " << shown;

		std::printf("[ figures  ] %s: guest's click on \"Dołącz\" to first picture: on OBS %.0f ms, "
			    "on the page %lld ms\n",
			    guest_offers ? "guest offers" : "OBS offers", (first_picture_ns - clicked) / 1e6,
			    static_cast<long long>(page.at("firstFrameMs").to_number<std::int64_t>()));
		if (const char *screenshot = std::getenv("DUETCAST_GUEST_SCREENSHOT"); screenshot && guest_offers)
			browser.screenshot(screenshot);
	}
}

// What a guest is told when the service refuses: each case through the real service.
constexpr const char *kCannotJoin = "Nie można dołączyć: kod jest nieprawidłowy, wygasł albo pokój jest już pełny.";

TEST_F(GuestPage, ShowsTheServicesRefusalsAsTexts)
{
	const Account owner = register_account(server.port(), "owner");
	const Account member = register_account(server.port(), "member");
	const Account guest = register_account(server.port(), "guest");
	const std::string open_room = room_of(owner.name);
	const std::string full_room = room_of(owner.name);
	ASSERT_EQ(http(server.port(), "POST", "/api/rooms/join",
		       json::serialize(json::object{{"invite_code", full_room}}),
		       access_token(server.port(), member.name))
			  .status,
		  200u);
	// A code of the right form that no room has.
	const std::string unknown_code = open_room == "ZZZZZZ" || full_room == "ZZZZZZ" ? "YYYYYY" : "ZZZZZZ";

	struct Case {
		const char *what;
		std::string login, password, code;
		bool create_account;
		const char *shown;
	};
	const Case cases[] = {
		{"wrong password", guest.name, "zle-haslo-123", open_room, false, "Nieprawidłowy login lub hasło."},
		{"unknown user", "nikt-taki", kPassword, open_room, false, "Nieprawidłowy login lub hasło."},
		{"name taken", guest.name, kPassword, open_room, true, "Ta nazwa użytkownika jest już zajęta."},
		{"wrong code", guest.name, kPassword, unknown_code, false, kCannotJoin},
		{"malformed code", guest.name, kPassword, "AB1", false,
		 "Kod zaproszenia ma sześć znaków (litery i cyfry) — sprawdź go."},
		// A full room answers like an unknown code, so codes cannot be probed.
		{"full room", guest.name, kPassword, full_room, false, kCannotJoin},
	};
	Guest browser(page_url(), media);
	for (const auto &c : cases) {
		browser.join(c.login, c.password, c.code, c.create_account);
		EXPECT_EQ(browser.error_text(), c.shown) << c.what;
	}
}

// A refused camera is said as such, before anything reaches the service.
TEST_F(GuestPage, SaysWhenTheCameraIsRefused)
{
	const Account owner = register_account(server.port(), "owner");
	Guest browser(page_url(), media, true);
	browser.join(owner.name, kPassword, room_of(owner.name));
	EXPECT_EQ(browser.error_text(),
		  "Brak zgody na kamerę lub mikrofon — zezwól na nie w przeglądarce i spróbuj ponownie.");
}

// The service goes away and comes back (same address, same database) while OBS and the guest are
// linked: the picture goes on meanwhile, and the page gets its signalling back by itself.
TEST_F(GuestPage, KeepsItsLinkAndGetsSignallingBackWhenTheServiceRestarts)
{
	TempDir store;
	// A port the service can start on again.
	const std::uint16_t port = duetcast::testing::restartable_port();
	const auto tweak = [port](duetcast::Config &config) {
		config.page_dir = DUETCAST_PAGE_FOLDER;
		config.listen_port = port;
	};
	auto service = std::make_unique<TestServer>(tweak, store.path() / "service.sqlite3");
	const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
	Account obs = register_account(port, "restart-obs"), guest = register_account(port, "restart-guest");

	ObsSide side;
	ASSERT_EQ(side.ask("on " + url + " " + obs.name + " login"), "ok");
	Answer created(side.ask("create"));
	ASSERT_EQ(created.tag, "code");
	Guest browser(url, media);
	browser.join(guest.name, kPassword, created.next<std::string>());
	ASSERT_EQ(Answer(side.ask("picture")).tag, "picture") << browser.transcript();
	ASSERT_TRUE(browser.playing().is_object()) << browser.transcript();

	service.reset();
	const std::string lost = browser.wait_status("Sygnalizacja rozłączona — ponowne łączenie");
	EXPECT_EQ(lost.rfind("Sygnalizacja rozłączona — ponowne łączenie", 0), 0u) << lost;
	// Pictures keep coming while the service is away.
	Answer before(side.ask("pictures"));
	std::this_thread::sleep_for(3s);
	Answer after(side.ask("pictures"));
	ASSERT_EQ(after.tag, "pictures");
	EXPECT_GT(after.next<long>(), before.next<long>() + 3);

	service = std::make_unique<TestServer>(tweak, store.path() / "service.sqlite3");
	ASSERT_EQ(service->port(), port);
	const std::string back = browser.wait_status("Połączono z OBS", 30000);
	EXPECT_EQ(back.rfind("Połączono z OBS", 0), 0u) << back << "\n" << browser.transcript();
	const json::value shown = browser.playing();
	ASSERT_TRUE(shown.is_object()) << browser.transcript();
	EXPECT_EQ(shown.as_object().at("error").as_string(), "") << shown;
	EXPECT_GE(shown.as_object().at("frames").to_number<int>(),
		  shown.as_object().at("framesBefore").to_number<int>() + 10)
		<< shown;
}

} // namespace
