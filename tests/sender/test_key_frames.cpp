// Key frames on request across the whole sending road: the receiving transport asks (PLI over real
// RTCP), the sending transport passes the request on once, and the sender's OBS x264 encoder answers
// with a key frame well before its own schedule would.
#include "linked-pair-unhook.hpp"
#include "sender-fixture.hpp"

#include "support/media-generator.hpp"
#include "transport-test-support.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace duetcast_sender_test {
namespace {

using korvan::EncodedFrame;
using Clock = std::chrono::steady_clock;

const auto *environment = testing::AddGlobalTestEnvironment(new SenderObsEnvironment);

bool is_key_frame(const EncodedFrame &frame)
{
	const std::vector<int> types = duetcast_test::nal_unit_types(frame.data);
	return std::find(types.begin(), types.end(), 5) != types.end();
}

class SenderKeyFrameTest : public SenderFixture {};

TEST_F(SenderKeyFrameTest, PeerRequestsAreCoalescedAndAnsweredWithKeyFrames)
{
	korvan::test::LinkedPair pair;
	const auto stop_sender = stop_sender_on_exit();
	// Every received picture: when, and whether it is a key frame.
	korvan::test::Recorder<std::pair<Clock::time_point, bool>> pictures;
	pair.b.set_video_frame_handler([&](EncodedFrame frame) { pictures.add({Clock::now(), is_key_frame(frame)}); });
	const auto key_frames_after = [&](Clock::time_point since) {
		size_t count = 0;
		for (const auto &[at, key] : pictures.snapshot())
			count += key && at >= since;
		return count;
	};
	std::atomic<int> passed_on{0};
	pair.a.set_key_frame_request_handler([&] { passed_on++; });
	const LinkedPairUnhook unhook{sender, pair};
	pair.start_and_offer();
	ASSERT_TRUE(pair.wait_connected());
	ASSERT_TRUE(pair.wait_tracks_open());
	sender.set_sources("pattern", "tone");
	ASSERT_TRUE(sender.start(&pair.a)) << errors.join("; ").toStdString();
	ASSERT_TRUE(wait_until([&] { return key_frames_after(Clock::time_point{}) > 0; }));

	// The receiver finds its picture broken. Unanswered, it asks again, spaced by the round trip;
	// the sender hears every request and passes one on.
	pair.b.request_key_frame();
	ASSERT_TRUE(wait_until([&] { return pair.a.snapshot_stats().key_frame_requests_received >= 3; }))
		<< pair.b.snapshot_stats().key_frame_requests_sent;
	EXPECT_EQ(passed_on.load(), 1);

	// Answered each time (here the test plays the thread that owns the sender) with a key frame,
	// whatever the encoder's own schedule.
	for (int round = 0; round < 3; ++round) {
		SCOPED_TRACE(round);
		if (round > 0) {
			// Restarts are a second apart at least.
			std::this_thread::sleep_for(std::chrono::milliseconds(700));
			pair.b.request_key_frame();
			ASSERT_TRUE(wait_until([&] { return passed_on.load() == round + 1; })) << passed_on.load();
		}
		ASSERT_TRUE(sender.force_key_frame()) << errors.join("; ").toStdString();
		const auto answered = Clock::now();
		EXPECT_FALSE(sender.force_key_frame()) << "a second restart within the second";
		// A key frame follows at once, long before the encoder's own one (2 s apart). Pictures
		// encoded before the restart may still arrive first: they can wait in the pacer.
		EXPECT_TRUE(wait_until([&] { return key_frames_after(answered) > 0; }, 1000))
			<< "no key frame within a second of the answer";
		// The key frame ends the receiver's requests.
		const uint64_t asked = pair.b.snapshot_stats().key_frame_requests_sent;
		std::this_thread::sleep_for(std::chrono::milliseconds(400));
		EXPECT_LE(pair.b.snapshot_stats().key_frame_requests_sent, asked + 1);
	}
	EXPECT_TRUE(sender.is_active());
	EXPECT_TRUE(errors.isEmpty());
	EXPECT_GE(count_log_lines("[Korvan Duetcast] key frame forced: encoders restarted in "), 3u);
}

} // namespace
} // namespace duetcast_sender_test
