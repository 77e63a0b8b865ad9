// Sound and picture of one instant stay together along the whole road: a picture that flashes white
// and a beep that starts at the same moment are sent through OBS's encoders and two transports, and
// the remote source must present the flash and the beep within a few tens of milliseconds.
#include "sender-fixture.hpp"
#include "sync-sources.hpp"

#include "remote/remote-receiver.hpp"
#include "transport-test-support.hpp"

#include <util/platform.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace duetcast_sender_test {
namespace {

using namespace std::chrono_literals;

const auto *environment = testing::AddGlobalTestEnvironment(new SenderObsEnvironment);

class SenderSyncTest : public SenderFixture {};

TEST_F(SenderSyncTest, SoundAndPictureOfOneInstantArriveTogether)
{
	register_sync_sources();
	OBSSourceAutoRelease flash = obs_source_create(kFlashSourceId, "flash", nullptr, nullptr);
	OBSSourceAutoRelease beep = obs_source_create(kBeepSourceId, "beep", nullptr, nullptr);
	OBSSourceAutoRelease remote = create_remote_source();
	obs_set_output_source(1, remote);
	SyncWatcher watcher(remote);

	korvan::test::LinkedPair pair;
	const auto stop_sender = stop_sender_on_exit();
	pair.b.set_video_frame_handler([](korvan::EncodedFrame frame) { on_remote_video_frame(std::move(frame)); });
	pair.b.set_audio_frame_handler([](korvan::EncodedFrame frame) { on_remote_audio_frame(std::move(frame)); });
	pair.start_and_offer();
	ASSERT_TRUE(pair.wait_connected());
	ASSERT_TRUE(pair.wait_tracks_open());
	sender.set_sources("flash", "beep");
	ASSERT_TRUE(sender.start(&pair.a)) << errors.join("; ").toStdString();

	ASSERT_TRUE(wait_until([&] { return watcher.flashes().size() >= 6 && watcher.beeps().size() >= 6; }, 40000))
		<< watcher.flashes().size() << " flashes, " << watcher.beeps().size() << " beeps";
	sender.stop();
	obs_set_output_source(1, nullptr);

	// Each flash after the first (the link's start may cut one) against the beep nearest to it.
	const std::vector<uint64_t> flashes = watcher.flashes();
	std::vector<double> offsets_ms = sync_offsets_ms(flashes, watcher.beeps(), flashes[0] + 1);
	ASSERT_GE(offsets_ms.size(), 3u);
	std::sort(offsets_ms.begin(), offsets_ms.end());
	const double median = offsets_ms[offsets_ms.size() / 2];
	std::printf("sound against picture (ms, sound later positive): median %.1f, min %.1f, max %.1f over %zu\n",
		    median, offsets_ms.front(), offsets_ms.back(), offsets_ms.size());
	EXPECT_LE(std::fabs(median), 60.0);
	// Nor has the received sound made OBS delay the program's sound.
	EXPECT_EQ(count_log_lines("(source: remote)"), 0u);
	remote = nullptr;
	flash = nullptr;
	beep = nullptr;
}

} // namespace
} // namespace duetcast_sender_test
