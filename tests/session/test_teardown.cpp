// Destroying the session while replies, WebSocket callbacks and transport events are still on
// their way must neither crash nor deliver anything to the dead session (run under ASan and TSan).
#include "scripted-service.hpp"
#include "session-test-support.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace korvan {
namespace {

using namespace test;
using Step = ScriptStep;

std::string presence(const std::string &id, bool online)
{
	return R"({"type":"presence","user_id":")" + id + R"(","username":"B","online":)" +
	       (online ? "true" : "false") + "}";
}

TEST(SessionTeardown, DestroyedWithARequestInFlight)
{
	auto replies = ScriptedService::default_replies("a1");
	replies["/api/login"].delay = 2s;
	ScriptedService service(replies);
	for (int round = 0; round < 3; round++) {
		QObject dock;
		auto *session = new DuetcastSession(&dock);
		session->set_server_url(QUrl(QString::fromStdString(service.base_url())));
		session->set_enabled(true);
		session->login("ja", "x", false);
		ASSERT_TRUE(wait_until([&] { return int(service.requests().size()) == round + 1; }));
		// The dock goes, taking the session with it while the reply is outstanding.
	}
	spin(100ms);
}

TEST(SessionTeardown, DestroyedWhileSignallingAndTransportCallbacksArePending)
{
	// A flood of messages and an offer in the making keep the socket's and the transport's
	// threads busy handing work over at the moment the session goes.
	std::vector<Step> flood{Step::send(presence("b1", true))};
	for (int i = 0; i < 300; i++)
		flood.push_back(Step::send(presence("b1", i % 2 == 0)));
	for (int round = 0; round < 5; round++) {
		ScriptedService service(ScriptedService::default_replies("a1"));
		service.set_script(flood);
		auto session = std::make_unique<DuetcastSession>(nullptr);
		SignalLog log(*session);
		ASSERT_TRUE(enter_room(*session, log, service.base_url(), "Pokój połączony — oczekiwanie na PC B"));
		// Let a varying share of the flood arrive first.
		spin(std::chrono::milliseconds(round * 15));
		session.reset();
		spin(50ms);
	}
}

TEST(SessionTeardown, DestroyedRightAfterOpeningTheChannel)
{
	ScriptedService service(ScriptedService::default_replies("a1"));
	for (int round = 0; round < 5; round++) {
		auto session = std::make_unique<DuetcastSession>(nullptr);
		SignalLog log(*session);
		ASSERT_TRUE(enter_room(*session, log, service.base_url(), "Łączenie z sygnalizacją…"));
		session.reset();
	}
	spin(100ms);
}

// The channel the service closes is opened again by itself, again and again (each new channel is
// closed as soon as it has joined); the session goes at varying points of that cycle.
TEST(SessionTeardown, DestroyedWhileTheChannelIsOpenedAgain)
{
	ScriptedService service(ScriptedService::default_replies("a1"));
	service.set_script({Step::close()});
	for (int round = 0; round < 4; round++) {
		auto session = std::make_unique<DuetcastSession>(nullptr);
		SignalLog log(*session);
		ASSERT_TRUE(enter_room(*session, log, service.base_url(), "Sygnalizacja rozłączona"));
		ASSERT_TRUE(wait_until([&] { return service.ws_targets().size() >= size_t(2 * round + 2); }, 10s))
			<< "the channel was not opened again";
		spin(std::chrono::milliseconds(round * 120));
		session.reset();
		spin(50ms);
	}
}

// A link started anew while its offer is being made, several times over, then the session goes:
// every old connection and its threads must be gone without touching the session.
TEST(SessionTeardown, DestroyedRightAfterTheLinkWasStartedAnew)
{
	ScriptedService service(ScriptedService::default_replies("a1"));
	service.set_script({Step::send(presence("b1", true))});
	for (int round = 0; round < 3; round++) {
		auto session = std::make_unique<DuetcastSession>(nullptr);
		SignalLog log(*session);
		ASSERT_TRUE(enter_room(*session, log, service.base_url(), "Pokój połączony — oczekiwanie na PC B"));
		for (int restart = 0; restart < 4; restart++) {
			DuetcastSessionTestAccess::restart_transport(*session);
			spin(std::chrono::milliseconds(restart * 10));
		}
		session.reset();
		spin(50ms);
	}
}

} // namespace
} // namespace korvan
