// Links that heal themselves: the waits between attempts, the rule that calls a link lost, and the
// service killed and started again while two sides are linked.
#include "local-service.hpp"
#include "negotiation.hpp"
#include "session/link-watch.hpp"
#include "session/retry-backoff.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <set>
#include <vector>

namespace korvan {
namespace {

using namespace test;
using State = LinkWatch::State;

TEST(RetryBackoff, WaitsDoubleUpToTheCeilingAndStartOverAfterAReset)
{
	struct Case {
		int first_ms, ceiling_ms;
		std::vector<int> nominal;
	};
	const Case cases[] = {
		{1000, 30000, {1000, 2000, 4000, 8000, 16000, 30000, 30000}},
		{500, 10000, {500, 1000, 2000, 4000, 8000, 10000, 10000}},
		{700, 700, {700, 700}},
	};
	for (const Case &c : cases) {
		RetryBackoff backoff(c.first_ms, c.ceiling_ms, 0.2, 7);
		for (size_t i = 0; i < c.nominal.size(); i++) {
			const int wait = backoff.next_delay_ms();
			EXPECT_EQ(backoff.nominal_delay_ms(int(i) + 1), c.nominal[i])
				<< c.first_ms << " attempt " << i + 1;
			EXPECT_GE(wait, c.nominal[i] * 0.8 - 1) << c.first_ms << " attempt " << i + 1;
			EXPECT_LE(wait, c.nominal[i] * 1.2 + 1) << c.first_ms << " attempt " << i + 1;
		}
		EXPECT_EQ(backoff.attempts(), int(c.nominal.size()));
		backoff.reset();
		EXPECT_EQ(backoff.attempts(), 0);
		EXPECT_LE(backoff.next_delay_ms(), c.first_ms * 1.2 + 1);
	}
	// Far past the ceiling the doubling neither overflows nor goes over it.
	EXPECT_EQ(RetryBackoff(1000, 30000).nominal_delay_ms(1000), 30000);
}

TEST(RetryBackoff, TwoSidesThatLostTheSameThingDoNotWaitInStep)
{
	RetryBackoff one(1000, 30000, 0.2, 1), other(1000, 30000, 0.2, 2);
	std::set<int> differences;
	for (int i = 0; i < 5; i++)
		differences.insert(one.next_delay_ms() - other.next_delay_ms());
	EXPECT_GT(differences.size(), 1u);
}

TEST(LinkWatch, TellsALostLinkFromOneThatHealsByItself)
{
	struct Step {
		int64_t at_ms;
		State state;
		uint64_t bytes;
	};
	struct Case {
		const char *name;
		std::vector<Step> steps;
		int64_t asked_at_ms;
		bool lost;
	};
	const Case cases[] = {
		{"receiving link", {{0, State::Connected, 100}, {3900, State::Connected, 900}}, 7000, false},
		{"3 s without packets heals by itself",
		 {{0, State::Connected, 100}, {500, State::Connected, 200}, {3400, State::Connected, 300}},
		 4000,
		 false},
		{"silent after receiving", {{0, State::Connected, 100}, {500, State::Connected, 200}}, 4500, true},
		{"silence just under the limit",
		 {{0, State::Connected, 100}, {500, State::Connected, 200}},
		 4499,
		 false},
		// Looked at every half second while silent: counted in full.
		{"silence seen throughout",
		 {{0, State::Connected, 100},
		  {500, State::Connected, 200},
		  {1000, State::Connected, 200},
		  {1500, State::Connected, 200},
		  {2000, State::Connected, 200},
		  {2500, State::Connected, 200},
		  {3000, State::Connected, 200},
		  {3500, State::Connected, 200},
		  {4000, State::Connected, 200},
		  {4500, State::Connected, 200}},
		 4500,
		 true},
		// The watcher's own thread was held up for three seconds: only what it saw counts.
		{"silence the watcher did not see",
		 {{0, State::Connected, 100},
		  {500, State::Connected, 200},
		  {3500, State::Connected, 200},
		  {4000, State::Connected, 200},
		  {4500, State::Connected, 200}},
		 4500,
		 false},
		{"connected, both sides send nothing", {{0, State::Connected, 0}}, 60000, false},
		{"failed counts at once", {{0, State::Connected, 10}, {100, State::Failed, 10}}, 100, true},
		{"disconnected for a moment",
		 {{0, State::Connected, 10}, {1000, State::Disconnected, 10}},
		 3999,
		 false},
		{"disconnected for three seconds",
		 {{0, State::Connected, 10}, {1000, State::Disconnected, 10}},
		 4000,
		 true},
		{"disconnected, then connected again",
		 {{0, State::Connected, 10}, {1000, State::Disconnected, 10}, {2000, State::Connected, 20}},
		 5000,
		 false},
		{"an attempt still under way", {{0, State::Connecting, 0}}, 9999, false},
		{"an attempt that never connected", {{0, State::Connecting, 50}}, 10000, true},
		// Handshake bytes before "connected" do not start the silence early.
		{"connected late in its attempt",
		 {{0, State::Connecting, 50}, {8000, State::Connected, 50}},
		 11000,
		 false},
	};
	for (const Case &c : cases) {
		LinkWatch watch;
		watch.begin(0);
		for (const Step &step : c.steps)
			watch.observe(step.at_ms, step.state, step.bytes);
		EXPECT_EQ(watch.lost(c.asked_at_ms), c.lost) << c.name;
	}
	EXPECT_EQ(LinkWatch::state_of("connected"), State::Connected);
	EXPECT_EQ(LinkWatch::state_of("closed"), State::Disconnected);
	EXPECT_EQ(LinkWatch::state_of("failed"), State::Failed);
	EXPECT_EQ(LinkWatch::state_of("checking"), State::Connecting);
}

// Both sides send a picture and a sound every 20 ms, as a running sender does, until destroyed: a
// link that carries nothing would count as lost.
class MediaPump {
public:
	MediaPump(Side &a, Side &b)
	    : thread([this, &a, &b] {
		      const std::vector<std::byte> access_unit = make_h264_access_unit(300, 7);
		      const std::vector<std::byte> opus = make_payload(80, 7);
		      for (double time = 0; running; time += 0.02) {
			      for (Side *side : {&a, &b}) {
				      side->session.transport()->send_video_frame(access_unit.data(),
										  access_unit.size(), time, true);
				      side->session.transport()->send_audio_frame(opus.data(), opus.size(), time);
			      }
			      std::this_thread::sleep_for(20ms);
		      }
	      })
	{
	}
	~MediaPump()
	{
		running = false;
		thread.join();
	}

private:
	std::atomic<bool> running{true};
	std::thread thread;
};

// `to` receives a video and an audio frame from now on.
bool media_arrives(Side &to)
{
	to.video.clear();
	to.audio.clear();
	return wait_until([&] { return to.video.size() > 0 && to.audio.size() > 0; });
}

struct OutageCase {
	const char *name;
	std::chrono::milliseconds down;
};

class ServiceOutage : public ::testing::TestWithParam<OutageCase> {};

// The peer connection never depends on the service once it is up; each side takes a fresh
// signalling token for the same room once the service is back, with no new room and no user.
TEST_P(ServiceOutage, MediaGoesOnAndSignallingComesBackByItself)
{
	using Clock = std::chrono::steady_clock;
	LocalService service;
	ASSERT_NE(service.port(), 0) << service.log();
	const auto meeting = meet(service.base_url(), Creator::Offerer);
	ASSERT_TRUE(meeting) << service.log();
	Side &a = *meeting->creator, &b = *meeting->joiner;
	ASSERT_TRUE(wait_until([&] { return a.connected() && b.connected(); }, 15s));
	MediaPump pump(a, b);

	a.log.clear();
	b.log.clear();
	service.kill();
	ASSERT_TRUE(a.log.wait_for("status: Sygnalizacja rozłączona", 10s));
	ASSERT_TRUE(b.log.wait_for("status: Sygnalizacja rozłączona", 10s));
	const auto until = Clock::now() + GetParam().down;
	do {
		EXPECT_TRUE(media_arrives(b)) << "while the service is away";
		EXPECT_TRUE(media_arrives(a)) << "while the service is away";
	} while (Clock::now() < until && !HasFailure());

	ASSERT_TRUE(service.restart()) << service.log();
	const auto restarted = Clock::now();
	double back_ms[2] = {0, 0};
	Side *sides[2] = {&a, &b};
	for (int i = 0; i < 2; i++) {
		ASSERT_TRUE(sides[i]->log.wait_for("status: connected", 25s))
			<< ::testing::PrintToString(sides[i]->log.events());
		back_ms[i] = std::chrono::duration<double, std::milli>(Clock::now() - restarted).count();
	}
	std::printf("[ figures  ] %s: signalling back after the service started again: %.0f ms and %.0f ms\n",
		    GetParam().name, back_ms[0], back_ms[1]);
	EXPECT_TRUE(media_arrives(b));
	EXPECT_TRUE(media_arrives(a));
	// The link itself was never started anew.
	for (Side *side : sides) {
		EXPECT_EQ(side->log.count("status: connecting"), 0u) << ::testing::PrintToString(side->log.events());
		EXPECT_EQ(side->log.count("status: new"), 0u) << ::testing::PrintToString(side->log.events());
	}
}

INSTANTIATE_TEST_SUITE_P(Healing, ServiceOutage,
			 ::testing::Values(OutageCase{"KilledAndStartedAgain", 0ms},
					   OutageCase{"AwayForTwelveSeconds", 12s}),
			 [](const ::testing::TestParamInfo<OutageCase> &info) { return std::string(info.param.name); });

} // namespace
} // namespace korvan
