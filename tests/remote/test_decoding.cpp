// Real H.264 and Opus streams handed to the module's fan-out reach the newest remote source.
#include "remote-fixture.hpp"

#include <util/platform.h>

#include <algorithm>
#include <string>

namespace {

using namespace duetcast_test;

// A new source for each test means a new decoder whose counters start at zero, and clearing the
// log first keeps lines from earlier tests out of the counts. The tests rely on both when they
// compare exact totals.
class RemoteDecoding : public testing::Test {
protected:
	void SetUp() override
	{
		clear_log();
		source = create_remote_source();
		ASSERT_NE(source.Get(), nullptr);
	}
	OBSSourceAutoRelease source;
};

TEST_F(RemoteDecoding, PictureAndSoundReachTheSource)
{
	// Both observers have to be in place before anything is fed. As locals they are also destroyed
	// before the fixture releases the source they watch.
	AudioProbe audio(source);
	PictureWatcher watcher(source);
	VideoStreamOptions options; // 320x240 BT.709 limited-range red
	const auto video = encode_h264(options, 30);
	const auto sound = encode_opus(50);
	feed_video(video);
	feed_audio(sound);

	// No wait is needed: decoding happens inside the hook calls, so the counters are final once
	// feeding returns. Pictures are different, as OBS takes them up later, and the watcher has to
	// poll for them.
	const RemoteDecoderStats counted = stats();
	EXPECT_TRUE(counted.has_active_decoder);
	EXPECT_EQ(counted.video_frames, 30u);
	EXPECT_EQ(counted.audio_frames, 50u);
	EXPECT_EQ(counted.video_errors, 0u);
	EXPECT_EQ(counted.audio_errors, 0u);

	const auto picture = watcher.picture();
	ASSERT_TRUE(picture);
	EXPECT_EQ(picture->width, 320u);
	EXPECT_EQ(picture->height, 240u);
	EXPECT_EQ(picture->format, VIDEO_FORMAT_I420);
	EXPECT_NEAR(picture->y, options.y, 3);
	EXPECT_NEAR(picture->u, options.u, 3);
	EXPECT_NEAR(picture->v, options.v, 3);

	// 50 packets of 960 samples, 20 ms each at 48 kHz, make 48,000: no block is lost or cut.
	EXPECT_EQ(audio.frames, 50u * 960u);
	EXPECT_NEAR(audio.peak, 0.25f, 0.05f);

	EXPECT_EQ(count_log_lines("[Korvan Duetcast] first H.264 frame decoded: 320x240"), 1u);
	EXPECT_EQ(count_log_lines("[Korvan Duetcast] first Opus frame decoded"), 1u);
}

TEST_F(RemoteDecoding, AccessUnitsWithoutParameterSetsAreRefusedAndLoggedAtMostThreeTimes)
{
	VideoStreamOptions options;
	// Key frames fall on units 0 and 10.
	options.keyframe_interval = 10;
	auto frames = encode_h264(options, 20);
	// The first key frame loses its SPS and PPS; pictures start with the second key frame.
	frames[0].data = without_parameter_sets(frames[0].data);
	feed_video(frames);

	const RemoteDecoderStats counted = stats();
	// More than three refusals are needed for the log limit checked below to mean anything.
	EXPECT_GE(counted.video_errors, 4u);
	EXPECT_EQ(counted.video_errors + counted.video_frames, 20u) << "each unit is refused or decoded";
	EXPECT_EQ(count_log_lines("[Korvan Duetcast] H.264 decoder rejected a frame: "), 3u);
	// Units 0 to 9 have no parameter sets to decode with. Unit 10 brings its own, so units 10 to
	// 19 give the ten pictures.
	EXPECT_EQ(counted.video_frames, 10u);
}

TEST_F(RemoteDecoding, EmptyUnitsAreIgnoredAndParameterSetsAlonePrimeTheDecoder)
{
	const auto video = encode_h264({}, 1);
	const korvan::EncodedFrame empty;
	PictureWatcher watcher(source);
	ObsTestEnvironment::hooks().on_remote_video_frame(empty);
	ObsTestEnvironment::hooks().on_remote_audio_frame(empty);
	RemoteDecoderStats counted = stats();
	// An empty unit counts neither as a frame nor as an error, so it never reaches the error log
	// either.
	EXPECT_EQ(counted.video_frames + counted.video_errors + counted.audio_frames + counted.audio_errors, 0u);

	// FFmpeg refuses a unit that carries only SPS and PPS ("no frame"), but keeps them: the key
	// frame's slice alone then decodes.
	korvan::EncodedFrame parameter_sets_only = video[0];
	// NAL unit types 7 and 8 are the SPS and PPS.
	parameter_sets_only.data = filter_nal_units(video[0].data, [](int type) { return type == 7 || type == 8; });
	ASSERT_EQ(nal_unit_types(parameter_sets_only.data), (std::vector<int>{7, 8}));
	ObsTestEnvironment::hooks().on_remote_video_frame(parameter_sets_only);
	counted = stats();
	EXPECT_EQ(counted.video_frames, 0u);
	EXPECT_EQ(counted.video_errors, 1u);
	// Nothing should come, so this waits out its whole timeout; hence a shorter one than the
	// default.
	EXPECT_FALSE(watcher.picture(300));

	ObsTestEnvironment::hooks().on_remote_video_frame(
		{without_parameter_sets(video[0].data), video[0].timestamp, true});
	// The slice carries no parameter sets of its own, so this succeeds only because the decoder
	// kept those from the refused unit.
	EXPECT_EQ(stats().video_frames, 1u);
	EXPECT_TRUE(watcher.picture());
}

TEST_F(RemoteDecoding, TenBitPicturesAreShownAsEightBitI420OfTheSameSize)
{
	VideoStreamOptions options;
	// OBS is handed 8-bit I420, so these pictures go through a conversion. The size differs from
	// the default 320x240 to show that the conversion follows the stream.
	options.pixel_format = AV_PIX_FMT_YUV420P10LE;
	options.width = 352;
	options.height = 288;
	const auto video = encode_h264(options, 5);
	PictureWatcher watcher(source);
	feed_video(video);

	EXPECT_EQ(stats().video_frames, 5u);
	const auto picture = watcher.picture();
	ASSERT_TRUE(picture);
	EXPECT_EQ(picture->format, VIDEO_FORMAT_I420);
	EXPECT_EQ(picture->width, 352u);
	EXPECT_EQ(picture->height, 288u);
	EXPECT_NEAR(picture->y, options.y, 3);
	EXPECT_NEAR(picture->v, options.v, 3);
	EXPECT_EQ(count_log_lines("[Korvan Duetcast] first H.264 frame decoded: 352x288"), 1u);
}

struct ColourCase {
	AVColorSpace colorspace;
	AVColorRange range;
	video_colorspace expected_space;
	bool expected_full;
};

// RemoteDecoding already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base.
class RemoteColour : public RemoteDecoding, public testing::WithParamInterface<ColourCase> {};

TEST_P(RemoteColour, ColourSpaceAndRangeComeFromTheStream)
{
	VideoStreamOptions options;
	options.colorspace = GetParam().colorspace;
	options.range = GetParam().range;
	const auto video = encode_h264(options, 3);
	PictureWatcher watcher(source);
	feed_video(video);

	const auto picture = watcher.picture();
	ASSERT_TRUE(picture);
	EXPECT_EQ(picture->full_range, GetParam().expected_full);
	float matrix[16], range_min[3], range_max[3];
	// The colour space itself is not kept in an OBS frame, only the matrix made from it. The test
	// therefore asks libobs for the matrix of the expected space and range and compares all 16
	// elements. The range limits are filled in but not compared.
	ASSERT_TRUE(video_format_get_parameters_for_format(
		GetParam().expected_space, GetParam().expected_full ? VIDEO_RANGE_FULL : VIDEO_RANGE_PARTIAL,
		VIDEO_FORMAT_I420, matrix, range_min, range_max));
	for (int i = 0; i < 16; i++)
		EXPECT_FLOAT_EQ(picture->color_matrix[i], matrix[i]) << "matrix element " << i;
}

// MPEG is limited range and JPEG full range. A stream that states neither space nor range is shown
// as limited-range BT.709.
INSTANTIATE_TEST_SUITE_P(Streams, RemoteColour,
			 testing::Values(ColourCase{AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED, VIDEO_CS_709,
						    false},
					 ColourCase{AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, VIDEO_CS_709, false},
					 ColourCase{AVCOL_SPC_SMPTE170M, AVCOL_RANGE_MPEG, VIDEO_CS_601, false},
					 ColourCase{AVCOL_SPC_BT470BG, AVCOL_RANGE_JPEG, VIDEO_CS_601, true},
					 ColourCase{AVCOL_SPC_BT709, AVCOL_RANGE_JPEG, VIDEO_CS_709, true}));

struct SliceCase {
	const char *profile; // x264's choice (High) or the constrained baseline OBS's x264 sends
	int slices;
};

class RemoteSlices : public RemoteDecoding, public testing::WithParamInterface<SliceCase> {};

// The decoder shares a picture's slices among threads; it must still hand out every picture from
// the call that delivered its access unit, not one or more units later, and whole.
TEST_P(RemoteSlices, EveryAccessUnitGivesItsPictureFromItsOwnCall)
{
	VideoStreamOptions options;
	options.width = 640;
	options.height = 360;
	options.profile = GetParam().profile;
	options.slices = GetParam().slices;
	options.keyframe_interval = 10;
	const auto video = encode_h264(options, 24);
	ASSERT_EQ(video.size(), 24u);
	// Unit 1 follows the key frame, so its slices are of type 1 (non-IDR). Counting them proves
	// that the encoder really split the picture; with a single slice there would be nothing to
	// share among threads.
	const auto types = nal_unit_types(video[1].data);
	ASSERT_EQ(std::count(types.begin(), types.end(), 1), GetParam().slices) << "slices in a P picture";

	PictureWatcher watcher(source);
	for (size_t i = 0; i < video.size(); i++) {
		ObsTestEnvironment::hooks().on_remote_video_frame(video[i]);
		// Checked after every unit, because a total at the end would not show when each picture
		// came out. A decoder running a picture behind would fail at unit 0.
		ASSERT_EQ(stats().video_frames, i + 1) << "after access unit " << i;
	}
	EXPECT_EQ(stats().video_errors, 0u);
	const auto picture = watcher.picture_of_size(640, 360);
	ASSERT_TRUE(picture);
	EXPECT_NEAR(picture->y, options.y, 3);
	EXPECT_NEAR(picture->u, options.u, 3);
	EXPECT_NEAR(picture->v, options.v, 3);
}

INSTANTIATE_TEST_SUITE_P(Streams, RemoteSlices,
			 testing::Values(SliceCase{"", 1}, SliceCase{"", 4}, SliceCase{"baseline", 3},
					 SliceCase{"baseline", 5}),
			 [](const testing::TestParamInfo<SliceCase> &info) {
				 // Test names can't be built from the empty profile, so it is written as high,
				 // giving names such as high4slices.
				 return std::string(*info.param.profile ? info.param.profile : "high") +
					std::to_string(info.param.slices) + "slices";
			 });

// What the peer sends may change size, bit depth, colour and slicing at any key frame (a new
// encoder, another quality); each change is followed without a refused unit or a lost picture.
TEST_F(RemoteDecoding, ChangesOfFormatMidStreamAreFollowed)
{
	struct Segment {
		int width, height, slices;
		AVPixelFormat pixel_format;
		AVColorSpace colorspace;
		AVColorRange range;
		video_colorspace expected_space;
		uint8_t y;
	};
	// Neighbouring segments differ in size, so picture_of_size can't be satisfied by a picture
	// left over from the segment before. The last one returns to the first size but with luma 200
	// instead of 81, which tells those two apart.
	const Segment segments[] = {
		{320, 240, 4, AV_PIX_FMT_YUV420P, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, VIDEO_CS_709, 81},
		{640, 360, 2, AV_PIX_FMT_YUV420P, AVCOL_SPC_SMPTE170M, AVCOL_RANGE_JPEG, VIDEO_CS_601, 150},
		{352, 288, 4, AV_PIX_FMT_YUV420P10LE, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, VIDEO_CS_709, 60},
		{320, 240, 1, AV_PIX_FMT_YUV420P, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, VIDEO_CS_709, 200},
	};
	PictureWatcher watcher(source);
	// One decoder handles all the segments and its counters run on, so the expected total has to
	// be carried along: 6, 12, 18, 24.
	uint64_t fed = 0;
	for (const Segment &segment : segments) {
		SCOPED_TRACE(testing::Message() << segment.width << "x" << segment.height << ", " << segment.slices
						<< " slices, pixel format " << segment.pixel_format);
		VideoStreamOptions options;
		options.width = segment.width;
		options.height = segment.height;
		options.slices = segment.slices;
		options.pixel_format = segment.pixel_format;
		options.colorspace = segment.colorspace;
		options.range = segment.range;
		options.y = segment.y;
		// Each call encodes a stream of its own, so a segment opens with a key frame and new
		// parameter sets, the point where the format may change.
		const auto video = encode_h264(options, 6);
		feed_video(video);
		fed += video.size();
		EXPECT_EQ(stats().video_frames, fed);
		EXPECT_EQ(stats().video_errors, 0u);

		const auto picture = watcher.picture_of_size(segment.width, segment.height);
		ASSERT_TRUE(picture);
		EXPECT_EQ(picture->format, VIDEO_FORMAT_I420);
		EXPECT_EQ(picture->full_range, segment.range == AVCOL_RANGE_JPEG);
		EXPECT_NEAR(picture->y, segment.y, 3);
		EXPECT_NEAR(picture->u, options.u, 3);
		EXPECT_NEAR(picture->v, options.v, 3);
		float matrix[16], range_min[3], range_max[3];
		ASSERT_TRUE(video_format_get_parameters_for_format(
			segment.expected_space,
			segment.range == AVCOL_RANGE_JPEG ? VIDEO_RANGE_FULL : VIDEO_RANGE_PARTIAL, VIDEO_FORMAT_I420,
			matrix, range_min, range_max));
		for (int i = 0; i < 16; i++)
			EXPECT_FLOAT_EQ(picture->color_matrix[i], matrix[i]) << "matrix element " << i;
	}
}

} // namespace

// A picture lost on the way: the decoder goes on, but what it makes until the next key frame leans on
// the missing one. Those pictures are counted and kept from OBS; the key frame brings the picture back.
TEST_F(RemoteDecoding, PicturesAfterALossWaitForTheNextKeyFrame)
{
	VideoStreamOptions options;
	// Key frames are units 0 and 10, so losing unit 3 breaks the chain for units 4 to 9.
	options.keyframe_interval = 10;
	options.moving = true;
	const auto video = encode_h264(options, 20);
	ASSERT_EQ(video.size(), 20u);
	for (size_t i = 0; i < video.size(); i++) {
		if (i == 3)
			continue;
		ObsTestEnvironment::hooks().on_remote_video_frame(video[i]);
		// The count is 1 after unit 4 and 6 after unit 9. Unit 10 is a key frame and is shown, so
		// it stays at 6 to the end.
		const uint64_t held = i < 3 ? 0 : i < 10 ? i - 3 : 6;
		EXPECT_EQ(stats().video_held, held) << "after access unit " << i;
	}
	// Held pictures still count as decoded: 20 units less the one that was lost.
	EXPECT_EQ(stats().video_frames, 19u);
}
