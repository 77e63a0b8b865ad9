// The receiver hands every frame to the decoder of the newest remote source, and to no other.
#include "remote-fixture.hpp"

namespace {

using namespace duetcast_test;

constexpr const char *kFirstPictureLine = "[Korvan Duetcast] first H.264 frame decoded: 320x240";

class RemoteReceiver : public testing::Test {
protected:
	static void SetUpTestSuite() { stream = new std::vector<korvan::EncodedFrame>(encode_h264({}, 3)); }
	static void TearDownTestSuite()
	{
		delete stream;
		stream = nullptr;
	}
	void SetUp() override { clear_log(); }

	static std::vector<korvan::EncodedFrame> *stream;
};
std::vector<korvan::EncodedFrame> *RemoteReceiver::stream = nullptr;

TEST_F(RemoteReceiver, FramesWithoutAnInstanceAreDroppedUncounted)
{
	OBSSourceAutoRelease only = create_remote_source("only");
	feed_video(*stream);
	EXPECT_EQ(stats().video_frames, 3u);
	destroy_source(only);
	EXPECT_FALSE(stats().has_active_decoder);
	feed_video(*stream);
	feed_audio(encode_opus(3));
	const RemoteDecoderStats left = stats();
	EXPECT_EQ(left.video_frames, 3u);
	EXPECT_EQ(left.audio_frames, 0u);
	EXPECT_FALSE(left.has_active_decoder);
}

TEST_F(RemoteReceiver, OnlyTheNewestInstanceReceivesAndNothingFallsBack)
{
	OBSSourceAutoRelease a = create_remote_source("A");
	OBSSourceAutoRelease b = create_remote_source("B");
	auto watch_a = std::make_unique<PictureWatcher>(a);
	auto watch_b = std::make_unique<PictureWatcher>(b);
	feed_video(*stream);
	EXPECT_EQ(stats().video_frames, 3u);
	EXPECT_TRUE(watch_b->picture());
	EXPECT_FALSE(watch_a->picture(300));
	watch_b.reset();

	// Destroying the receiving instance leaves none, although A still exists.
	destroy_source(b);
	EXPECT_FALSE(stats().has_active_decoder);
	feed_video(*stream);
	EXPECT_EQ(stats().video_frames, 3u);
	EXPECT_FALSE(watch_a->picture(300));
	watch_a.reset();

	// A new instance receives, with counters and first-picture line starting over.
	OBSSourceAutoRelease c = create_remote_source("C");
	EXPECT_TRUE(stats().has_active_decoder);
	EXPECT_EQ(stats().video_frames, 0u);
	{
		PictureWatcher watch_c(c);
		feed_video(*stream);
		EXPECT_EQ(stats().video_frames, 3u);
		EXPECT_TRUE(watch_c.picture());
	}
	EXPECT_EQ(count_log_lines(kFirstPictureLine), 2u);

	// Destroying an older instance changes nothing.
	destroy_source(a);
	EXPECT_TRUE(stats().has_active_decoder);
	feed_video(*stream);
	EXPECT_EQ(stats().video_frames, 6u);

	destroy_source(c);
	EXPECT_FALSE(stats().has_active_decoder);
}

} // namespace
