// The pure parts of presentation: format mappings and media time to OBS time.
#include "remote/audio-timeline.hpp"
#include "remote/decoder-formats.hpp"
#include "remote/remote-decoder.hpp"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/pixdesc.h>
}

#include <cmath>
#include <limits>
#include <memory>
#include <optional>

#include <util/platform.h>

namespace {

TEST(DecoderMapping, ColourSpaces)
{
	// Only the two BT.601 variants and SMPTE 240M map to 601. The rest of the table expects 709,
	// including a stream that names no colour space, BT.2020 and RGB.
	const std::pair<AVColorSpace, video_colorspace> cases[] = {
		{AVCOL_SPC_BT470BG, VIDEO_CS_601},     {AVCOL_SPC_SMPTE170M, VIDEO_CS_601},
		{AVCOL_SPC_SMPTE240M, VIDEO_CS_601},   {AVCOL_SPC_BT709, VIDEO_CS_709},
		{AVCOL_SPC_UNSPECIFIED, VIDEO_CS_709}, {AVCOL_SPC_BT2020_NCL, VIDEO_CS_709},
		{AVCOL_SPC_RGB, VIDEO_CS_709},
	};
	for (const auto &[ffmpeg, obs] : cases)
		EXPECT_EQ(obs_colorspace_for(ffmpeg), obs) << av_color_space_name(ffmpeg);
}

TEST(DecoderMapping, SampleFormats)
{
	// Packed and planar layouts map to separate OBS formats. Doubles and 64-bit integers have no
	// OBS counterpart and come out as unknown, which makes describe_decoded_audio refuse the block
	// (see DoubleDropped below).
	const std::pair<AVSampleFormat, audio_format> cases[] = {
		{AV_SAMPLE_FMT_U8, AUDIO_FORMAT_U8BIT},          {AV_SAMPLE_FMT_S16, AUDIO_FORMAT_16BIT},
		{AV_SAMPLE_FMT_S32, AUDIO_FORMAT_32BIT},         {AV_SAMPLE_FMT_FLT, AUDIO_FORMAT_FLOAT},
		{AV_SAMPLE_FMT_U8P, AUDIO_FORMAT_U8BIT_PLANAR},  {AV_SAMPLE_FMT_S16P, AUDIO_FORMAT_16BIT_PLANAR},
		{AV_SAMPLE_FMT_S32P, AUDIO_FORMAT_32BIT_PLANAR}, {AV_SAMPLE_FMT_FLTP, AUDIO_FORMAT_FLOAT_PLANAR},
		{AV_SAMPLE_FMT_DBL, AUDIO_FORMAT_UNKNOWN},       {AV_SAMPLE_FMT_DBLP, AUDIO_FORMAT_UNKNOWN},
		{AV_SAMPLE_FMT_S64, AUDIO_FORMAT_UNKNOWN},       {AV_SAMPLE_FMT_S64P, AUDIO_FORMAT_UNKNOWN},
	};
	for (const auto &[ffmpeg, obs] : cases)
		EXPECT_EQ(obs_audio_format_for(ffmpeg), obs) << av_get_sample_fmt_name(ffmpeg);
}

TEST(DecoderMapping, ChannelCounts)
{
	// The gaps matter as much as the matches: 0, 5, 7 and 9 channels have to give unknown rather
	// than the nearest layout.
	const std::pair<int, speaker_layout> cases[] = {
		{0, SPEAKERS_UNKNOWN}, {1, SPEAKERS_MONO},    {2, SPEAKERS_STEREO},  {3, SPEAKERS_2POINT1},
		{4, SPEAKERS_4POINT0}, {5, SPEAKERS_UNKNOWN}, {6, SPEAKERS_5POINT1}, {7, SPEAKERS_UNKNOWN},
		{8, SPEAKERS_7POINT1}, {9, SPEAKERS_UNKNOWN},
	};
	for (const auto &[channels, obs] : cases)
		EXPECT_EQ(obs_speakers_for(channels), obs) << channels << " channels";
}

// One decoded block and what OBS should be told about it. When output is false the block is
// refused, and the two expected values are not looked at.
struct AudioCase {
	const char *name;
	AVSampleFormat format;
	int channels;
	int sample_rate;
	bool output;
	uint32_t expected_rate;
	// One per channel for planar formats, one in total for packed ones, whatever the channel
	// count.
	int expected_planes;
};

class DecodedAudio : public testing::TestWithParam<AudioCase> {};

TEST_P(DecodedAudio, DescribedToObs)
{
	const AudioCase &c = GetParam();
	// av_frame_free takes the address of the pointer, so it needs a wrapper to serve as the
	// deleter. It also frees the sample buffers allocated below.
	std::unique_ptr<AVFrame, void (*)(AVFrame *)> frame(av_frame_alloc(), [](AVFrame *f) { av_frame_free(&f); });
	frame->format = c.format;
	frame->nb_samples = 960;
	frame->sample_rate = c.sample_rate;
	av_channel_layout_default(&frame->ch_layout, c.channels);
	// FFmpeg sizes the buffers from the format, sample count and channel layout, so those have to
	// be set before this call.
	ASSERT_EQ(av_frame_get_buffer(frame.get(), 0), 0);

	obs_source_audio audio = {};
	ASSERT_EQ(describe_decoded_audio(*frame, audio), c.output);
	if (!c.output)
		return;
	EXPECT_EQ(audio.frames, 960u);
	EXPECT_EQ(audio.samples_per_sec, c.expected_rate);
	EXPECT_EQ(audio.speakers, obs_speakers_for(c.channels));
	EXPECT_EQ(audio.format, obs_audio_format_for(c.format));
	// The pointers themselves are compared: the description borrows the frame's planes instead of
	// copying samples, so it is good only as long as the frame lives. Slots past the last plane
	// have to be null. With eight planar channels every slot is used.
	for (int i = 0; i < MAX_AV_PLANES; i++)
		EXPECT_EQ(audio.data[i], i < c.expected_planes ? frame->extended_data[i] : nullptr) << "plane " << i;
}

INSTANTIATE_TEST_SUITE_P(Frames, DecodedAudio,
			 testing::Values(AudioCase{"StereoFloatPlanar", AV_SAMPLE_FMT_FLTP, 2, 48000, true, 48000, 2},
					 AudioCase{"PackedUsesOnePlane", AV_SAMPLE_FMT_S16, 2, 44100, true, 44100, 1},
					 AudioCase{"ZeroRateMeans48k", AV_SAMPLE_FMT_FLTP, 1, 0, true, 48000, 1},
					 AudioCase{"NegativeRateMeans48k", AV_SAMPLE_FMT_FLT, 2, -1, true, 48000, 1},
					 AudioCase{"EightPlanes", AV_SAMPLE_FMT_S32P, 8, 48000, true, 48000, 8},
					 AudioCase{"FiveChannelsDropped", AV_SAMPLE_FMT_FLTP, 5, 48000, false, 0, 0},
					 AudioCase{"DoubleDropped", AV_SAMPLE_FMT_DBL, 2, 48000, false, 0, 0}),
			 [](const testing::TestParamInfo<AudioCase> &info) { return std::string(info.param.name); });

// One stream's media times and the OBS times they map to, relative to the first frame's arrival;
// nullopt: the frame re-anchors on the clock reading at its arrival.
struct ClockStep {
	// Media time of the frame, in the stream's own seconds.
	double seconds;
	std::optional<int64_t> offset_ns;
};

// The first step sets the anchor. Its offset is there for reading only, since the checks begin
// with the second step.
struct ClockCase {
	const char *name;
	std::vector<ClockStep> steps;
};

class MediaClock : public testing::TestWithParam<ClockCase> {};

// The decoder is made without a source because only its clock mapping is used. All steps go
// through the same decoder, so each result depends on the steps before it.
TEST_P(MediaClock, MediaTimeMapsOntoTheObsClock)
{
	auto decoder = create_remote_decoder(nullptr);
	// The second argument selects the stream: true for video, false for audio.
	const uint64_t anchor = decoder->to_obs_timestamp(GetParam().steps.front().seconds, true);
	for (size_t i = 1; i < GetParam().steps.size(); i++) {
		const ClockStep &step = GetParam().steps[i];
		// A re-anchored frame gets the clock reading taken inside the call, which can't be known
		// exactly. Readings before and after the call bracket it.
		const uint64_t before = os_gettime_ns();
		const uint64_t mapped = decoder->to_obs_timestamp(step.seconds, true);
		if (step.offset_ns) {
			// The subtraction is unsigned and wraps when a frame maps to before the anchor; the
			// cast turns it back into a negative offset such as -50 ms.
			EXPECT_EQ(static_cast<int64_t>(mapped - anchor), *step.offset_ns) << "step " << i;
		} else {
			EXPECT_GE(mapped, before) << "step " << i;
			EXPECT_LE(mapped, os_gettime_ns()) << "step " << i;
		}
	}
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Offsets count from the anchor, not from the previous frame: 0.95 after 1.04 is 0.09 s back,
// within the 0.1 s allowed, and maps to 50 ms before the anchor at 1.00. Going back 0.15 s or
// ahead by more than an hour sets a new anchor. NaN and infinity get the current clock reading but
// leave the anchor alone, so 1.5 still lands 500 ms after the first frame.
INSTANTIATE_TEST_SUITE_P(
	Streams, MediaClock,
	testing::Values(ClockCase{"SpacingKept", {{1.00, 0}, {1.04, 40'000'000}, {1.08, 80'000'000}}},
			ClockCase{"SmallStepBackStays", {{1.00, 0}, {1.04, 40'000'000}, {0.95, -50'000'000}}},
			ClockCase{"LargeStepBackReanchors", {{1.00, 0}, {0.85, std::nullopt}}},
			ClockCase{"HourJumpReanchors", {{1.00, 0}, {3601.5, std::nullopt}}},
			ClockCase{"NonFiniteKeepsTheAnchor",
				  {{1.00, 0}, {kNaN, std::nullopt}, {kInfinity, std::nullopt}, {1.5, 500'000'000}}}),
	[](const testing::TestParamInfo<ClockCase> &info) { return std::string(info.param.name); });

TEST(MediaClock, StreamsAnchorIndependently)
{
	auto decoder = create_remote_decoder(nullptr);
	const uint64_t video = decoder->to_obs_timestamp(10.0, true);
	const uint64_t audio = decoder->to_obs_timestamp(500.0, false);
	// Audio is anchored by its own first frame, which came later on the same clock, although its
	// media time is 490 s ahead of the video's.
	EXPECT_GE(audio, video);
	// With one anchor for both streams, 10.5 after 500.0 would count as a large step back and
	// re-anchor. Kept apart, it is simply 500 ms after the first video frame.
	EXPECT_EQ(decoder->to_obs_timestamp(10.5, true) - video, 500'000'000u);
	EXPECT_EQ(decoder->to_obs_timestamp(500.25, false) - audio, 250'000'000u);
}

TEST(MediaClock, ReanchoredStreamCountsFromTheNewAnchor)
{
	auto decoder = create_remote_decoder(nullptr);
	decoder->to_obs_timestamp(1.0, true);
	const uint64_t again = decoder->to_obs_timestamp(0.5, true); // more than 0.1 s back
	// Measured from the new anchor at 0.5 s, 0.54 s is 40 ms on. Measured from the old one at 1.0
	// s, it would fall 460 ms before that anchor.
	EXPECT_EQ(decoder->to_obs_timestamp(0.54, true) - again, 40'000'000u);
}

} // namespace

// Received sound on OBS's clock: each step is one 20 ms block arriving at now_ms (from the first
// arrival), placed at placed_ms or dropped.
struct TimelineStep {
	double seconds;
	int now_ms;
	// Empty when the block should be dropped.
	std::optional<int> placed_ms;
	int gap_ms = 0; // silence before the block
};

struct TimelineCase {
	const char *name;
	std::vector<TimelineStep> steps;
};

class SoundTimeline : public testing::TestWithParam<TimelineCase> {};

// One timeline runs through all the steps of a case, so the order of the steps matters: every
// placement builds on where the previous block ended.
TEST_P(SoundTimeline, BlocksArePlacedAheadOfTheirArrival)
{
	constexpr uint64_t kBase = 1'000'000'000'000;
	constexpr uint64_t kBlock = 20'000'000;
	AudioTimeline timeline;
	for (size_t i = 0; i < GetParam().steps.size(); i++) {
		const TimelineStep &step = GetParam().steps[i];
		const auto placed = timeline.place(step.seconds, kBlock, kBase + step.now_ms * 1'000'000ull);
		// This has to stop the test on a mismatch, because the checks below read placed_ms once a
		// block was placed.
		ASSERT_EQ(placed.has_value(), step.placed_ms.has_value()) << "step " << i;
		if (placed) {
			EXPECT_EQ(static_cast<int64_t>(placed->start_ns - kBase), *step.placed_ms * 1'000'000ll)
				<< "step " << i;
			EXPECT_EQ(placed->gap_ns, uint64_t(step.gap_ms) * 1'000'000u) << "step " << i;
		}
	}
}

// A first block goes one block length, 20 ms, after its arrival. In LateBlockRestartsAhead the
// third block is due at 60 but arrives at 95. Arrival plus 20 gives 115, just 55 ms past the due
// time, which OBS would smooth away, so it goes to 131, 71 ms past. A block arriving at 400 simply
// goes to 420. In ShortGapIsFilled 40 ms of sound are missing, so the block at 80 asks for 40 ms
// of silence; the 100 ms hole in LongGapKeepsItsPlace is left open.
INSTANTIATE_TEST_SUITE_P(
	Deliveries, SoundTimeline,
	testing::Values(TimelineCase{"OnTimeBlocksFollowEachOther", {{5.00, 0, 20}, {5.02, 20, 40}, {5.04, 40, 60}}},
			// OBS would smooth a small step back into continuous sound, so a block that only just
			// misses its moment stays where it is.
			TimelineCase{"SlightlyLateStaysContinuous", {{5.00, 0, 20}, {5.02, 20, 40}, {5.04, 65, 60}}},
			// A block that would land behind the mix restarts the timeline past OBS's smoothing step.
			TimelineCase{"LateBlockRestartsAhead",
				     {{5.00, 0, 20}, {5.02, 20, 40}, {5.04, 95, 131}, {5.06, 100, 151}}},
			TimelineCase{"VeryLateBlockRestartsFromItsArrival", {{5.00, 0, 20}, {5.02, 400, 420}}},
			TimelineCase{"RepeatedBlockIsDropped",
				     {{5.00, 0, 20}, {5.02, 20, 40}, {5.02, 21, std::nullopt}, {5.04, 40, 60}}},
			// Sound that never came keeps its place; a gap OBS would close up is filled with silence.
			TimelineCase{"ShortGapIsFilled", {{5.00, 0, 20}, {5.06, 60, 80, 40}, {5.08, 80, 100}}},
			TimelineCase{"LongGapKeepsItsPlace", {{5.00, 0, 20}, {5.12, 120, 140}, {5.14, 140, 160}}},
			TimelineCase{"RoundingOfSenderTimesIsIgnored",
				     {{5.00, 0, 20}, {5.0201, 20, 40}, {5.0399, 40, 60}}},
			TimelineCase{"NewStreamStartsOver", {{5.00, 0, 20}, {900.0, 40, 60}, {900.02, 60, 80}}}),
	[](const testing::TestParamInfo<TimelineCase> &info) { return std::string(info.param.name); });

TEST(SoundTimeline, ALeadKeptForAWholeSecondIsShortenedByOneBlock)
{
	constexpr uint64_t kBlock = 20'000'000;
	AudioTimeline timeline;
	// Five blocks at once, then one block every 20 ms: each block is placed 100 ms ahead.
	int dropped_at = -1;
	// Stops at the first drop. If nothing is dropped within 200 blocks, dropped_at stays -1 and
	// the lower bound below fails.
	for (int k = 0; k < 200 && dropped_at < 0; k++) {
		// Blocks 0 to 4 arrive at time zero and block 5 at 20 ms. Block 5 is placed at 120 ms,
		// which gives the steady lead of 100 ms.
		const uint64_t now = k < 5 ? 0 : static_cast<uint64_t>(k - 4) * kBlock;
		if (!timeline.place(k * 0.02, kBlock, 1'000'000'000 + now))
			dropped_at = k;
	}
	// The first window still saw the start's short lead; the second one drops.
	EXPECT_GE(dropped_at, 100);
	// Block 104 arrives at 2.0 s, where the second one-second window ends; the bounds leave a few
	// blocks of slack around it.
	EXPECT_LE(dropped_at, 110);
	EXPECT_EQ(timeline.counters().dropped, 1u);
	// The timeline moves past the dropped block's media time as if it had been played. Otherwise
	// the next block would look like the far side of a gap and the lead would not shrink.
	EXPECT_NEAR(*timeline.expected_seconds(), (dropped_at + 1) * 0.02, 1e-9);
}
