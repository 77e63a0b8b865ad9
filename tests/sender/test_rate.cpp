// The sender's video rate following the path's estimate: the rules as a table, and OBS's x264
// encoder switching rates while it runs (headless libobs, a real transport pair on loopback).
#include "linked-pair-unhook.hpp"
#include "sender-fixture.hpp"

#include "sender/rate-governor.hpp"
#include "transport-test-support.hpp"

#include <chrono>
#include <cstdio>
#include <thread>

namespace duetcast_sender_test {
namespace {

using korvan::RateGovernor;

// Checks the bitrate rules first as a table on RateGovernor alone, with made-up times, then on a
// live sender whose H.264 bytes are counted at the far end of a transport pair. The live test
// measures three windows in turn, at the profile's rate, lowered and raised again, and uses the
// count of starts to show that one encoder ran throughout. A last test covers a sender that was
// never started.
const auto *environment = testing::AddGlobalTestEnvironment(new SenderObsEnvironment);

constexpr uint64_t ms = 1000000ull;

TEST(RateGovernorTest, LowersAtOnceRaisesOnceASecondWithinProfileAndFloor)
{
	struct Step {
		uint64_t at_ms;
		uint32_t target_bps;
		int expected_kbps; // 0: unchanged
		int current_kbps;
	};
	struct Case {
		const char *name;
		int profile_kbps;
		// Steps run in order on one governor, so each depends on the rate and the time of change
		// left by those before it.
		std::vector<Step> steps;
	};
	// Video gets 95 % of the estimate less 128 kb/s for audio and headers.
	const Case cases[] = {
		{"a fast path leaves the profile's rate", 12000, {{0, 40'000'000, 0, 12000}}},
		{"lowered at once, twice in a row", 12000, {{0, 3'000'000, 2722, 2722}, {10, 2'000'000, 1772, 1772}}},
		{"a raise waits a second after the last change",
		 12000,
		 {{0, 3'000'000, 2722, 2722},
		  {500, 4'000'000, 0, 2722},
		  {1000, 4'000'000, 3672, 3672},
		  {1500, 5'000'000, 0, 3672},
		  {2000, 5'000'000, 4622, 4622}}},
		{"never above the profile", 2500, {{0, 2'000'000, 1772, 1772}, {1000, 20'000'000, 2500, 2500}}},
		{"never below the floor", 12000, {{0, 100'000, 300, 300}, {10, 50'000, 0, 300}}},
		{"steps under 2 % are left out",
		 12000,
		 {{0, 3'000'000, 2722, 2722}, {10, 2'960'000, 0, 2722}, {20, 2'900'000, 2627, 2627}}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		RateGovernor governor(c.profile_kbps);
		EXPECT_EQ(governor.current_kbps(), c.profile_kbps);
		for (const auto &step : c.steps) {
			SCOPED_TRACE(step.at_ms);
			// Times are passed in nanoseconds, starting at one second. An estimate of 3,000,000
			// gives 2,850 - 128 = 2722; then 2,960,000 gives 2684, only 1.4 % lower, so the answer
			// is 0 and 2722 stays.
			EXPECT_EQ(governor.on_target(step.target_bps, 1000 * ms + step.at_ms * ms), step.expected_kbps);
			EXPECT_EQ(governor.current_kbps(), step.current_kbps);
		}
	}
}

class SenderRateTest : public SenderFixture {};

// Bits per second of the video the far side received over `window`.
double received_rate(korvan::test::LinkedPair &pair, std::atomic<uint64_t> &bytes, std::chrono::milliseconds window)
{
	// The counter is never reset; the difference over the window counts, so earlier traffic does
	// not matter.
	const uint64_t before = bytes.load();
	std::this_thread::sleep_for(window);
	return double(bytes.load() - before) * 8 / std::chrono::duration<double>(window).count();
}

TEST_F(SenderRateTest, RunningX264EncoderSwitchesRateWithoutRestart)
{
	korvan::test::LinkedPair pair;
	const auto stop_sender = stop_sender_on_exit();
	std::atomic<uint64_t> bytes{0};
	pair.b.set_video_frame_handler([&](korvan::EncodedFrame frame) { bytes += frame.data.size(); });
	// Destroyed before bytes, stop_sender and pair, since locals go in reverse order; keep it
	// declared after them.
	const LinkedPairUnhook unhook{sender, pair};
	pair.start_and_offer();
	ASSERT_TRUE(pair.wait_connected());
	ASSERT_TRUE(pair.wait_tracks_open());
	sender.set_sources("pattern", "tone");
	sender.set_quality("medium"); // 6 Mb/s
	ASSERT_TRUE(sender.start(&pair.a)) << errors.join("; ").toStdString();
	ASSERT_TRUE(wait_until([&] { return bytes.load() > 0; }));
	EXPECT_EQ(sender.video_bitrate_kbps(), 6000);
	// Taken once video flows, so that the first start is not mistaken for a restart.
	const size_t started = starts();

	std::this_thread::sleep_for(std::chrono::milliseconds(500));
	const double at_profile = received_rate(pair, bytes, std::chrono::milliseconds(2000));
	// 1,500 * 0.95 - 128 = 1297 kb/s.
	ASSERT_TRUE(sender.apply_target_bitrate(1'500'000));
	EXPECT_EQ(sender.video_bitrate_kbps(), 1297);
	// x264 applies the new rate within its rate-control buffer; the first second is left out.
	std::this_thread::sleep_for(std::chrono::milliseconds(1000));
	const double lowered = received_rate(pair, bytes, std::chrono::milliseconds(2000));
	// The estimate would allow 37,872 kb/s, so the profile's 6000 caps it. The sleeps since the
	// last change add up to three seconds, well past the one-second wait for a raise.
	ASSERT_TRUE(sender.apply_target_bitrate(40'000'000));
	EXPECT_EQ(sender.video_bitrate_kbps(), 6000);
	std::this_thread::sleep_for(std::chrono::milliseconds(1000));
	const double raised = received_rate(pair, bytes, std::chrono::milliseconds(2000));
	std::printf("video received: %.2f Mb/s at the profile, %.2f Mb/s at 1.30, %.2f Mb/s back at 6\n",
		    at_profile / 1e6, lowered / 1e6, raised / 1e6);

	EXPECT_EQ(starts(), started) << "the encoder was restarted";
	EXPECT_TRUE(sender.is_active());
	EXPECT_GT(at_profile, 4.0e6);
	// At most 1.69 Mb/s, far below the 4 Mb/s asked of the other windows, so an ignored switch
	// cannot pass.
	EXPECT_LT(lowered, 1.30e6 * 1.3);
	EXPECT_GT(lowered, 1.30e6 * 0.5);
	EXPECT_GT(raised, 4.0e6);
	EXPECT_TRUE(errors.isEmpty()) << errors.join("; ").toStdString();
}

TEST_F(SenderRateTest, IgnoredWhileStopped)
{
	EXPECT_FALSE(sender.apply_target_bitrate(1'000'000));
	EXPECT_EQ(sender.video_bitrate_kbps(), 0);
}

} // namespace
} // namespace duetcast_sender_test
