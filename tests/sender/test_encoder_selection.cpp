// The quality profiles, the ordered H.264 candidates and the settings each encoder gets, against
// the encoder types of a real OBS plus a few registered here: another H.264 encoder, an HEVC one
// and a second Opus one.
#include "sender-test-support.hpp"

#include "sender/encoder-selection.hpp"
#include "sender/media-output.hpp"

#include <cstring>
#include <set>

namespace duetcast_sender_test {
namespace {

// Opus encoder ids whose creation the wrapper below refuses.
std::set<std::string> refused_opus_ids;

} // namespace
} // namespace duetcast_sender_test

extern "C" {
obs_encoder_t *__real_obs_audio_encoder_create(const char *id, const char *name, obs_data_t *settings, size_t mixer_idx,
					       obs_data_t *hotkey_data);
// Refuses by id, so a test can block the first Opus type and let the next one through. The id is
// turned into a std::string for the lookup and must not be null.
obs_encoder_t *__wrap_obs_audio_encoder_create(const char *id, const char *name, obs_data_t *settings, size_t mixer_idx,
					       obs_data_t *hotkey_data)
{
	if (duetcast_sender_test::refused_opus_ids.count(id))
		return nullptr;
	return __real_obs_audio_encoder_create(id, name, settings, mixer_idx, hotkey_data);
}
}

namespace duetcast_sender_test {
namespace {

const char *kExtraH264 = "duetcast_test_h264";
const char *kExtraOpus = "duetcast_test_opus";

// Encoder types that OBS lists but that never encode: only their ids, codecs and types matter.
void register_encoder_type(const char *id, const char *codec, obs_encoder_type type)
{
	// Zeroed first, so callbacks not set below are null. The ids and codecs passed in are string
	// literals, so the pointers stay valid for as long as OBS lists the type.
	obs_encoder_info info = {};
	info.id = id;
	info.codec = codec;
	info.type = type;
	info.get_name = [](void *) { return "Test encoder"; };
	// OBS calls this when an encoder is initialized, not when it is created, so
	// obs_video_encoder_create still succeeds and the settings test can read back what such an
	// encoder was given.
	info.create = [](obs_data_t *, obs_encoder_t *) -> void * { return nullptr; };
	info.destroy = [](void *) {};
	info.encode = [](void *, encoder_frame *, encoder_packet *, bool *) { return false; };
	// libobs requires this callback of audio encoder types; the video ones carry it without harm.
	info.get_frame_size = [](void *) { return size_t(960); };
	obs_register_encoder(&info);
}

// Adds the extra types before the first test runs. The HEVC and AV1 types are there to be left
// out: a candidate list that did not filter by codec would contain them.
class ExtraEncoderTypes : public SenderObsEnvironment {
public:
	void SetUp() override
	{
		// Has to come first: types can be registered only once libobs is running.
		SenderObsEnvironment::SetUp();
		register_encoder_type(kExtraH264, "h264", OBS_ENCODER_VIDEO);
		register_encoder_type("duetcast_test_hevc", "hevc", OBS_ENCODER_VIDEO);
		register_encoder_type("duetcast_test_av1", "av1", OBS_ENCODER_VIDEO);
		register_encoder_type(kExtraOpus, "opus", OBS_ENCODER_AUDIO);
	}
};
const auto *environment = testing::AddGlobalTestEnvironment(new ExtraEncoderTypes);

TEST(QualityProfileTest, FourProfilesAndHighForAnythingElse)
{
	struct Row {
		const char *name;
		const char *key;
		const char *label;
		int bitrate_kbps;
	};
	// Keys match exactly: another case or a trailing space already gives the high profile, with
	// the key "high" and not the text passed in.
	const Row rows[] = {
		{"lossless", "lossless", "Bezstratna jakość", 20000},
		{"high", "high", "Wysoka jakość", 12000},
		{"medium", "medium", "Średnia", 6000},
		{"low", "low", "Niska", 2500},
		{"High", "high", "Wysoka jakość", 12000},
		{"LOW", "high", "Wysoka jakość", 12000},
		{"low ", "high", "Wysoka jakość", 12000},
		{"", "high", "Wysoka jakość", 12000},
		{"ultra", "high", "Wysoka jakość", 12000},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		const korvan::QualityProfile profile = korvan::quality_profile_for(QString::fromUtf8(row.name));
		EXPECT_STREQ(profile.key, row.key);
		EXPECT_STREQ(profile.label, row.label);
		EXPECT_EQ(profile.bitrate_kbps, row.bitrate_kbps);
	}
}

TEST(EncoderCandidatesTest, PreferredFirstThenTheFixedListThenOtherH264Types)
{
	// Expected in full whatever this machine has: the hardware types are listed even where OBS
	// does not offer them.
	const std::vector<std::string> fixed = {
		"obs_nvenc_h264_tex", "obs_nvenc_h264_soft", "obs_nvenc_h264_cuda", "obs_qsv11_v2",
		"obs_qsv11",          "h264_texture_amf",    "h264_fallback_amf",   "obs_x264",
		"ffmpeg_openh264"};
	std::vector<std::string> automatic = fixed;
	automatic.push_back(kExtraH264); // the only H.264 type this OBS has beyond the fixed list
	EXPECT_EQ(korvan::h264_encoder_candidates(""), automatic);

	struct Row {
		const char *preferred;
		size_t expected_size;
	};
	// The automatic list has 10 entries. A preferred id that is among them only moves to the
	// front; an unknown one is added, which makes 11.
	const Row rows[] = {
		{"obs_x264", automatic.size()},
		{"obs_nvenc_h264_tex", automatic.size()},
		{kExtraH264, automatic.size()},
		{"ffmpeg_opus", automatic.size() + 1}, // not H.264, still tried first
		{"no_such_encoder", automatic.size() + 1},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.preferred);
		const std::vector<std::string> list = korvan::h264_encoder_candidates(row.preferred);
		ASSERT_EQ(list.size(), row.expected_size);
		EXPECT_EQ(list.front(), row.preferred);
		// Moved, not copied: a second entry would make the sender try the same failed encoder
		// twice.
		EXPECT_EQ(std::count(list.begin(), list.end(), row.preferred), 1);
		// The rest keeps the automatic order.
		std::vector<std::string> rest(list.begin() + 1, list.end());
		std::vector<std::string> expected_rest = automatic;
		// Removes nothing when the preferred id is not in the list, so the same comparison serves
		// both kinds of row.
		expected_rest.erase(std::remove(expected_rest.begin(), expected_rest.end(), row.preferred),
				    expected_rest.end());
		EXPECT_EQ(rest, expected_rest);
	}
}

// Every encoder a person can pick in the dock is one the automatic choice would try as well.
TEST(EncoderCandidatesTest, EveryOfferedEncoderIsACandidate)
{
	const std::vector<std::string> automatic = korvan::h264_encoder_candidates("");
	for (const korvan::EncoderChoice &choice : korvan::h264_encoder_choices)
		EXPECT_NE(std::find(automatic.begin(), automatic.end(), choice.id), automatic.end()) << choice.id;
}

TEST(VideoEncoderTest, EveryEncoderGetsTheRateAndHeaderSettingsAndOnlyX264ItsOwn)
{
	struct Row {
		const char *id;
		const char *profile;
		bool x264;
	};
	// The registered type stands for any H.264 encoder other than x264. Two x264 rows show that
	// the bitrate follows the profile, 20000 and 2500, while the rest stays the same.
	const Row rows[] = {{"obs_x264", "lossless", true}, {"obs_x264", "low", true}, {kExtraH264, "medium", false}};
	for (const Row &row : rows) {
		SCOPED_TRACE(std::string(row.id) + " " + row.profile);
		const korvan::QualityProfile profile = korvan::quality_profile_for(row.profile);
		OBSEncoderAutoRelease encoder = korvan::create_video_encoder(row.id, profile);
		ASSERT_NE(encoder.Get(), nullptr);
		EXPECT_STREQ(obs_encoder_get_name(encoder), "korvan-duetcast-video");
		EXPECT_STREQ(obs_encoder_get_id(encoder), row.id);
		OBSDataAutoRelease settings = obs_encoder_get_settings(encoder);
		EXPECT_STREQ(obs_data_get_string(settings, "rate_control"), "CBR");
		EXPECT_EQ(obs_data_get_int(settings, "bitrate"), profile.bitrate_kbps);
		EXPECT_EQ(obs_data_get_int(settings, "keyint_sec"), 2);
		EXPECT_TRUE(obs_data_get_bool(settings, "repeat_headers"));
		EXPECT_EQ(obs_data_get_int(settings, "bf"), 0);
		// obs_data_get_bool returns false for a missing key too, so this check is what proves that
		// lookahead was switched off explicitly.
		EXPECT_TRUE(obs_data_has_user_value(settings, "lookahead"));
		EXPECT_FALSE(obs_data_get_bool(settings, "lookahead"));
		for (const auto &[key, value] : {std::pair{"preset", "veryfast"}, std::pair{"profile", "baseline"},
						 std::pair{"tune", "zerolatency"}}) {
			// For other encoders the keys must be absent, not merely different, because these
			// values are x264's own.
			EXPECT_EQ(obs_data_has_user_value(settings, key), row.x264) << key;
			if (row.x264) {
				EXPECT_STREQ(obs_data_get_string(settings, key), value) << key;
			}
		}
	}
}

TEST(OpusEncoderTest, FirstOpusTypeThatCanBeCreatedIsUsed)
{
	struct Row {
		std::set<std::string> refused;
		const char *expected; // null: no encoder
	};
	// With nothing refused ffmpeg_opus wins; with it refused the registered type takes over; with
	// both refused there is no encoder at all.
	const Row rows[] = {{{}, "ffmpeg_opus"}, {{"ffmpeg_opus"}, kExtraOpus}, {{"ffmpeg_opus", kExtraOpus}, nullptr}};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.expected ? row.expected : "none");
		refused_opus_ids = row.refused;
		clear_log();
		OBSEncoderAutoRelease encoder = korvan::create_opus_encoder();
		// Cleared before any check, so an ASSERT that leaves the test early cannot carry the
		// refusal into later tests.
		refused_opus_ids.clear();
		if (!row.expected) {
			EXPECT_EQ(encoder.Get(), nullptr);
			EXPECT_EQ(count_log_lines("[Korvan Duetcast]"), 0u);
			continue;
		}
		ASSERT_NE(encoder.Get(), nullptr);
		EXPECT_STREQ(obs_encoder_get_id(encoder), row.expected);
		EXPECT_STREQ(obs_encoder_get_name(encoder), "korvan-duetcast-audio");
		OBSDataAutoRelease settings = obs_encoder_get_settings(encoder);
		EXPECT_EQ(obs_data_get_int(settings, "bitrate"), 96);
		EXPECT_EQ(
			count_exact_log_lines(std::string("[Korvan Duetcast] selected Opus encoder: ") + row.expected),
			1u);
		// Together with the exact match above, this shows that the selection is the only line
		// logged: a refused type passes without a message.
		EXPECT_EQ(count_log_lines("[Korvan Duetcast]"), 1u);
	}
}

TEST(PacketTimeTest, PresentationTimeInSecondsOnTheEncodersTimeLine)
{
	struct Row {
		int32_t num, den;
		int64_t pts;
		double seconds;
	};
	// Seconds are pts * num / den: 30 * 1001 / 30000 = 1.001. A zero denominator gives 0 instead
	// of a division, a negative pts stays negative, and 2^40 checks that a pts beyond 32 bits is
	// not cut off.
	const Row rows[] = {{1, 30, 90, 3.0},         {1, 0, 90, 0.0},   {1, 48000, 960, 0.02},
			    {1001, 30000, 30, 1.001}, {1, 30, -3, -0.1}, {1, 90000, int64_t(1) << 40, 12216795.864178}};
	for (const Row &row : rows) {
		encoder_packet packet = {};
		packet.timebase_num = row.num;
		packet.timebase_den = row.den;
		packet.pts = row.pts;
		EXPECT_NEAR(packet_seconds(packet), row.seconds, 1e-3) << row.num << "/" << row.den << " " << row.pts;
	}
}

} // namespace
} // namespace duetcast_sender_test
