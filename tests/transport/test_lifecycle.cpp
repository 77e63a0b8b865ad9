// Start, stop, configure and the negotiation entry points in every state; state names; handlers.
#include "transport-test-support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <stdexcept>

namespace korvan {
namespace {

using namespace test;

template <typename Fn> void expect_logic_error(Fn &&fn, const char *text)
{
	try {
		fn();
		ADD_FAILURE() << "no exception, expected: " << text;
	} catch (const std::logic_error &e) {
		EXPECT_STREQ(e.what(), text);
	}
}

TEST(LifecycleTest, StoppedTransportRefusesNegotiationAndReportsNothing)
{
	PeerTransport transport;
	Recorder<std::string> states;
	transport.set_state_handler([&](const std::string &s) { states.add(s); });

	const std::function<void()> calls[] = {
		[&] { transport.create_offer(); },
		[&] { transport.set_remote_description("offer", "v=0\r\n"); },
		[&] {
			transport.add_remote_candidate("candidate:1 1 UDP 2122252543 127.0.0.1 5000 typ host", "video");
		},
	};
	for (int round = 0; round < 2; round++) {
		for (const auto &call : calls)
			expect_logic_error(call, "Transport is not started");
		EXPECT_FALSE(transport.is_connected());
		const TransportStats stats = transport.snapshot_stats();
		EXPECT_EQ(stats.bytes_sent, 0u);
		EXPECT_EQ(stats.bytes_received, 0u);
		EXPECT_FALSE(stats.video_track_open);
		EXPECT_FALSE(stats.audio_track_open);
		// Stop before any start, and twice in a row, is harmless.
		transport.stop();
		transport.stop();
	}
	EXPECT_EQ(states.size(), 0u);
}

TEST(LifecycleTest, StartedTransportRefusesSecondStartAndReconfiguration)
{
	PeerTransport transport;
	Recorder<std::string> states;
	Recorder<std::string> descriptions;
	transport.set_state_handler([&](const std::string &s) { states.add(s); });
	transport.set_local_description_handler(
		[&](const std::string &type, const std::string &) { descriptions.add(type); });

	transport.configure({});
	transport.start();
	EXPECT_EQ(states.snapshot(), std::vector<std::string>{"ready"});
	expect_logic_error([&] { transport.start(); }, "Transport is already started");
	expect_logic_error(
		[&] {
			transport.configure({{"stun:192.0.2.1", "", ""}});
		},
		"Cannot reconfigure an active transport");
	EXPECT_FALSE(transport.is_connected());

	// The running connection is untouched: it still makes an offer.
	transport.create_offer();
	EXPECT_TRUE(descriptions.wait_value("offer"));
	const std::vector<std::string> seen = states.snapshot();
	EXPECT_EQ(seen.front(), "ready");
	EXPECT_EQ(std::count(seen.begin(), seen.end(), "ready"), 1);

	transport.stop();
	EXPECT_NO_THROW(transport.configure({{"stun:192.0.2.1", "", ""}}));
	EXPECT_NO_THROW(transport.start());
	transport.stop();
}

TEST(LifecycleTest, LibraryRejectionsPassThroughUnchanged)
{
	PeerTransport transport;
	transport.start();
	EXPECT_ANY_THROW(transport.set_remote_description("offer", "this is no SDP"));
	EXPECT_ANY_THROW(transport.add_remote_candidate("no candidate at all", "video"));
}

// After stop no event of the old connection arrives, not even its "closed".
TEST(LifecycleTest, NoStateOfTheOldConnectionAfterStop)
{
	LinkedPair pair;
	pair.start_and_offer();
	ASSERT_TRUE(pair.wait_connected());
	EXPECT_TRUE(pair.a.is_connected());
	EXPECT_EQ(pair.a_states.snapshot().front(), "ready");

	pair.a.stop();
	const size_t after_stop = pair.a_states.size();
	EXPECT_FALSE(pair.a.is_connected());
	// b notices that a went away; a's own connection stays silent meanwhile.
	pair.b.stop();
	std::this_thread::sleep_for(200ms);
	EXPECT_EQ(pair.a_states.size(), after_stop);
	for (const std::string &state : pair.a_states.snapshot())
		EXPECT_NE(state, "closed");
}

// The library closing a started transport's tracks is logged; stop closes them silently.
TEST(LifecycleTest, TrackClosedLinesComeOnlyFromTheTransportStillStarted)
{
	LinkedPair pair;
	pair.start_and_offer();
	ASSERT_TRUE(pair.wait_connected());
	ASSERT_TRUE(pair.wait_tracks_open());
	LogCapture log;
	// a goes away; b stays started and sees its tracks end with the connection.
	pair.a.stop();
	EXPECT_TRUE(log.wait_for("[Korvan Duetcast] outgoing video track closed"));
	EXPECT_TRUE(log.wait_for("[Korvan Duetcast] outgoing audio track closed"));
	std::this_thread::sleep_for(200ms);
	EXPECT_EQ(log.count("[Korvan Duetcast] outgoing video track closed"), 1u);
	EXPECT_EQ(log.count("[Korvan Duetcast] outgoing audio track closed"), 1u);
	EXPECT_FALSE(pair.b.snapshot_stats().video_track_open);
	EXPECT_FALSE(pair.b.is_connected());
	pair.b.stop();
	EXPECT_EQ(log.count_prefix("[Korvan Duetcast] outgoing"), 2u);
}

// A handler replaced while a library thread is inside the old one: the setter does not wait for it,
// the old call finishes with what it captured, and later events go to the new one. Local candidates
// come from the library's own thread.
TEST(LifecycleTest, HandlerReplacedWhileLibraryThreadIsInsideTheOldOne)
{
	PeerTransport transport;
	const std::thread::id test_thread = std::this_thread::get_id();
	std::promise<void> entered;
	std::promise<void> release;
	std::shared_future<void> released = release.get_future().share();
	auto captured = std::make_shared<std::string>("old handler state");
	std::atomic<bool> inside{false};
	Recorder<std::string> old_calls;
	Recorder<std::string> new_calls;

	transport.set_local_candidate_handler([&, captured, released](const std::string &, const std::string &) {
		if (std::this_thread::get_id() == test_thread) {
			old_calls.add("called on the caller's thread");
			return;
		}
		if (inside.exchange(true))
			return;
		entered.set_value();
		released.wait();
		old_calls.add(*captured);
	});
	transport.start();
	transport.create_offer();
	ASSERT_EQ(entered.get_future().wait_for(wait_limit), std::future_status::ready);

	auto replaced = std::async(std::launch::async, [&] {
		transport.set_local_candidate_handler(
			[&](const std::string &candidate, const std::string &) { new_calls.add(candidate); });
		transport.set_state_handler({});
		transport.set_state_handler([](const std::string &) {});
		return true;
	});
	const bool setter_returned = replaced.wait_for(wait_limit) == std::future_status::ready;
	captured.reset();
	release.set_value();
	ASSERT_TRUE(setter_returned) << "the setter waited for the old handler";
	EXPECT_TRUE(old_calls.wait_value("old handler state"));

	// A fresh offer after a restart reaches only the new handler.
	transport.stop();
	transport.start();
	transport.create_offer();
	EXPECT_TRUE(new_calls.wait_count(1));
	EXPECT_EQ(old_calls.snapshot(), std::vector<std::string>{"old handler state"});
}

TEST(LifecycleTest, EmptyHandlerUninstalls)
{
	PeerTransport transport;
	Recorder<std::string> descriptions;
	Recorder<std::string> candidates;
	transport.set_local_description_handler(
		[&](const std::string &type, const std::string &) { descriptions.add(type); });
	transport.set_local_description_handler({});
	transport.set_local_candidate_handler(
		[&](const std::string &candidate, const std::string &) { candidates.add(candidate); });
	transport.start();
	transport.create_offer();
	// Candidates follow the local description, so once one is here the description was dropped.
	ASSERT_TRUE(candidates.wait_count(1));
	EXPECT_EQ(descriptions.size(), 0u);
	EXPECT_EQ(candidates.snapshot().front().rfind("candidate:", 0), 0u);
}

} // namespace
} // namespace korvan
