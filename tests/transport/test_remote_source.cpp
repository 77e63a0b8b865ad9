// Media sent by one transport, received by another whose frame handlers are the module's fan-out,
// is decoded by a real remote source.
#include "transport-test-support.hpp"

#include "harness/obs-test-environment.hpp"
#include "support/media-generator.hpp"

#include <gtest/gtest.h>

namespace korvan {
namespace {

using namespace test;
using duetcast_test::ObsTestEnvironment;

TEST(RemoteSourceTest, ReceivedMediaIsDecodedByTheNewestRemoteSource)
{
	duetcast_test::clear_log();
	OBSSourceAutoRelease source = duetcast_test::create_remote_source();
	ASSERT_NE(source.Get(), nullptr);
	const DuetcastTestHooks &hooks = ObsTestEnvironment::hooks();

	LinkedPair pair;
	pair.b.set_video_frame_handler(hooks.on_remote_video_frame);
	pair.b.set_audio_frame_handler(hooks.on_remote_audio_frame);
	pair.start_and_offer();
	ASSERT_TRUE(pair.wait_connected());
	ASSERT_TRUE(pair.wait_tracks_open());

	duetcast_test::VideoStreamOptions options;
	const std::vector<EncodedFrame> video = duetcast_test::encode_h264(options, 30);
	const std::vector<EncodedFrame> audio = duetcast_test::encode_opus(50);
	uint64_t sent_bytes = 0;
	for (size_t i = 0; i < std::max(video.size(), audio.size()); i++) {
		if (i < video.size()) {
			const EncodedFrame &f = video[i];
			ASSERT_TRUE(pair.a.send_video_frame(f.data.data(), f.data.size(), f.timestamp, f.keyframe));
			sent_bytes += f.data.size();
		}
		if (i < audio.size()) {
			const EncodedFrame &f = audio[i];
			ASSERT_TRUE(pair.a.send_audio_frame(f.data.data(), f.data.size(), f.timestamp));
			sent_bytes += f.data.size();
		}
		std::this_thread::sleep_for(2ms);
	}

	EXPECT_TRUE(duetcast_test::wait_until(
		[&] {
			const RemoteDecoderStats s = hooks.remote_decoder_stats();
			return s.video_frames >= video.size() && s.audio_frames >= audio.size();
		},
		int(wait_limit.count())));
	const RemoteDecoderStats decoded = hooks.remote_decoder_stats();
	EXPECT_TRUE(decoded.has_active_decoder);
	EXPECT_EQ(decoded.video_frames, video.size());
	EXPECT_EQ(decoded.audio_frames, audio.size());
	EXPECT_EQ(decoded.video_errors, 0u);
	EXPECT_EQ(decoded.audio_errors, 0u);
	// Start codes already had four bytes, so the receiver counts exactly what was sent.
	EXPECT_EQ(pair.b.snapshot_stats().bytes_received, sent_bytes);
	EXPECT_EQ(pair.a.snapshot_stats().bytes_sent, sent_bytes);

	const std::string first_video = "[Korvan Duetcast] first remote video frame received on negotiated track (" +
					std::to_string(video[0].data.size()) + " bytes)";
	EXPECT_EQ(duetcast_test::count_log_lines(first_video), 1u);
	EXPECT_EQ(duetcast_test::count_log_lines(
			  "[Korvan Duetcast] first remote audio frame received on negotiated track"),
		  1u);
	EXPECT_EQ(duetcast_test::count_log_lines("[Korvan Duetcast] first H.264 frame decoded: 320x240"), 1u);
}

} // namespace
} // namespace korvan
