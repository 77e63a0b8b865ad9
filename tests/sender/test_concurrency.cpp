// Start and stop cycles of the sender while OBS's encoder and audio threads deliver packets into a
// connected transport, setters that restart the running pipeline, and the transport stopped under
// a running sender. Run under ASan and TSan in CI; libobs must report nothing left at shutdown.
#include "sender-fixture.hpp"

#include "transport-test-support.hpp"

namespace duetcast_sender_test {
namespace {

const auto *environment = testing::AddGlobalTestEnvironment(new SenderObsEnvironment);

class SenderConcurrencyTest : public SenderFixture {};

TEST_F(SenderConcurrencyTest, StartStopCyclesWhilePacketsFlowAndTheTransportStopsUnderThem)
{
	korvan::test::LinkedPair pair;
	const auto stop_sender = stop_sender_on_exit();
	std::atomic<uint64_t> video{0}, audio{0};
	pair.b.set_video_frame_handler([&](korvan::EncodedFrame) { video++; });
	pair.b.set_audio_frame_handler([&](korvan::EncodedFrame) { audio++; });
	pair.start_and_offer();
	ASSERT_TRUE(pair.wait_connected());
	ASSERT_TRUE(pair.wait_tracks_open());

	sender.set_sources("pattern", "tone");
	sender.set_encoder("obs_x264");
	const char *qualities[] = {"low", "medium"};
	for (int cycle = 0; cycle < 3; cycle++) {
		SCOPED_TRACE(cycle);
		ASSERT_TRUE(sender.start(&pair.a)) << errors.join("; ").toStdString();
		const uint64_t seen_video = video, seen_audio = audio;
		EXPECT_TRUE(wait_until([&] { return video > seen_video && audio > seen_audio; }, 5000));
		// A restart while packets flow.
		sender.set_quality(qualities[cycle % 2]);
		EXPECT_TRUE(sender.is_active());
		const uint64_t restarted = video;
		EXPECT_TRUE(wait_until([&] { return video > restarted; }, 5000));
		sender.stop();
		EXPECT_FALSE(sender.is_active());
	}

	// The transport goes away under a running sender: its sends are refused, nothing breaks.
	ASSERT_TRUE(sender.start(&pair.a));
	pair.a.stop();
	std::this_thread::sleep_for(std::chrono::milliseconds(100));
	EXPECT_TRUE(sender.is_active());
	sender.set_send_audio(false); // a restart onto the stopped transport
	EXPECT_TRUE(sender.is_active());
	std::this_thread::sleep_for(std::chrono::milliseconds(100));
	sender.stop();
	EXPECT_TRUE(output_names().empty());
	EXPECT_TRUE(errors.isEmpty());
}

} // namespace
} // namespace duetcast_sender_test
