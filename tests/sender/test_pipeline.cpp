// The whole road inside one process: test pattern and tone chosen by name → ObsMediaSender with
// OBS's own x264 and Opus encoders → transport A → transport B → the receiver → a remote source
// that decodes them.
#include "sender-fixture.hpp"

#include "remote/remote-receiver.hpp"
#include "support/media-generator.hpp"
#include "transport-test-support.hpp"

#include <cmath>
#include <cstdlib>

namespace duetcast_sender_test {
namespace {

using korvan::EncodedFrame;
using korvan::test::Recorder;

const auto *environment = testing::AddGlobalTestEnvironment(new SenderObsEnvironment);

bool near(const Yuv &seen, const Yuv &expected, int tolerance = 12)
{
	return std::abs(seen.y - expected.y) <= tolerance && std::abs(seen.u - expected.u) <= tolerance &&
	       std::abs(seen.v - expected.v) <= tolerance;
}

std::string describe(const Yuv &c)
{
	return "(" + std::to_string(c.y) + ", " + std::to_string(c.u) + ", " + std::to_string(c.v) + ")";
}

// The x of the moving white block: where the block's band is brightest above the same bars
// higher up, which it never crosses; -1 when nothing stands out.
int block_position(const Picture &picture)
{
	int best = -1, best_lift = 15;
	for (uint32_t x = 0; x < picture.width; x++) {
		const int lift = picture.at(x, 648).y - picture.at(x, 180).y;
		if (lift > best_lift) {
			best = int(x);
			best_lift = lift;
		}
	}
	return best;
}

class SenderPipelineTest : public SenderFixture {};

TEST_F(SenderPipelineTest, ChosenSourcesArriveDecodedAtTheRemoteSource)
{
	OBSSourceAutoRelease remote = create_remote_source();
	PictureGrabber pictures(remote);
	SoundRecorder sound(remote);

	korvan::test::LinkedPair pair;
	const auto stop_sender = stop_sender_on_exit();
	Recorder<EncodedFrame> video_frames;
	Recorder<EncodedFrame> audio_frames;
	pair.b.set_video_frame_handler([&](EncodedFrame frame) {
		if (video_frames.size() < 60)
			video_frames.add(frame);
		on_remote_video_frame(std::move(frame));
	});
	pair.b.set_audio_frame_handler([&](EncodedFrame frame) {
		if (audio_frames.size() < 60)
			audio_frames.add(frame);
		on_remote_audio_frame(std::move(frame));
	});
	pair.start_and_offer();
	ASSERT_TRUE(pair.wait_connected());
	ASSERT_TRUE(pair.wait_tracks_open());

	sender.set_sources("pattern", "tone");
	ASSERT_TRUE(sender.start(&pair.a)) << errors.join("; ").toStdString();
	EXPECT_TRUE(errors.isEmpty());
	EXPECT_TRUE(sender.is_active());
	EXPECT_EQ(sender.active_encoder(), "obs_x264");
	EXPECT_EQ(
		count_log_lines(
			"[Korvan Duetcast] encoder started successfully: obs_x264; quality: high; bitrate: 12000 Kbps"),
		1u);

	// The output's picture: the 4:3 pattern scaled into 1280x720, centred between black pillars.
	const std::optional<Picture> first = pictures.picture(5);
	ASSERT_TRUE(first.has_value());
	const std::optional<Picture> later = pictures.picture(first ? pictures.pictures_seen() + 10 : 0);
	ASSERT_TRUE(later.has_value());
	EXPECT_EQ(later->width, 1280u);
	EXPECT_EQ(later->height, 720u);
	const Yuv black{16, 128, 128};
	EXPECT_TRUE(near(later->at(60, 180), black)) << describe(later->at(60, 180));
	EXPECT_TRUE(near(later->at(1220, 180), black)) << describe(later->at(1220, 180));
	for (uint32_t bar = 0; bar < 4; bar++) {
		const Yuv seen = later->at(160 + 240 * bar + 120, 180);
		EXPECT_TRUE(near(seen, kPatternBars[bar])) << "bar " << bar << ": " << describe(seen);
	}
	const int block_then = block_position(*first), block_now = block_position(*later);
	EXPECT_GE(block_then, 160);
	EXPECT_GE(block_now, 160);
	EXPECT_NE(block_then, block_now) << "the picture does not move";

	// The tone's frequency survives the encoders, on both channels. (A busy machine may stall the
	// private output long enough for the queue to drop its oldest sound; the measure ignores that.)
	ASSERT_TRUE(wait_until([&] { return sound.frames() >= 48000; }, 5000)) << sound.frames();
	for (int channel = 0; channel < 2; channel++) {
		const std::vector<float> samples = sound.channel(channel);
		EXPECT_GT(peak(samples), 0.2f) << "channel " << channel;
		EXPECT_NEAR(tone_frequency(samples), 440.0, 440.0 * 0.02) << "channel " << channel;
	}

	// Every key frame starts with the encoder's sequence headers; other frames are never prefixed.
	ASSERT_TRUE(video_frames.wait_count(30));
	OBSEncoderAutoRelease encoder = obs_get_encoder_by_name("korvan-duetcast-video");
	ASSERT_NE(encoder.Get(), nullptr);
	uint8_t *headers = nullptr;
	size_t header_size = 0;
	ASSERT_TRUE(obs_encoder_get_extra_data(encoder, &headers, &header_size));
	const std::vector<std::byte> extra(reinterpret_cast<std::byte *>(headers),
					   reinterpret_cast<std::byte *>(headers) + header_size);
	const std::vector<EncodedFrame> frames = video_frames.snapshot();
	const std::vector<int> key_types = duetcast_test::nal_unit_types(frames[0].data);
	ASSERT_GE(key_types.size(), 3u);
	EXPECT_EQ(key_types[0], 7);
	EXPECT_EQ(key_types[1], 8);
	EXPECT_TRUE(std::equal(extra.begin(), extra.end(), frames[0].data.begin()));
	for (size_t i = 1; i < frames.size(); i++) {
		const std::vector<int> types = duetcast_test::nal_unit_types(frames[i].data);
		const bool key = std::find(types.begin(), types.end(), 5) != types.end();
		EXPECT_EQ(!types.empty() && types[0] == 7, key) << "frame " << i;
		// Media times keep the encoder's spacing: one frame at 30 fps.
		EXPECT_NEAR(frames[i].timestamp - frames[i - 1].timestamp, 1.0 / 30, 0.001) << "frame " << i;
	}
	ASSERT_TRUE(audio_frames.wait_count(10));
	const std::vector<EncodedFrame> packets = audio_frames.snapshot();
	for (size_t i = 1; i < packets.size(); i++)
		EXPECT_NEAR(packets[i].timestamp - packets[i - 1].timestamp, 0.02, 0.0005) << "packet " << i;

	// A second start keeps the running pipeline on its first transport.
	korvan::PeerTransport other;
	EXPECT_TRUE(sender.start(&other));
	const uint64_t sent = pair.a.snapshot_stats().bytes_sent;
	EXPECT_TRUE(wait_until([&] { return pair.a.snapshot_stats().bytes_sent > sent + 10000; }));

	sender.stop();
	EXPECT_FALSE(sender.is_active());
	EXPECT_TRUE(sender.active_encoder().isEmpty());
	EXPECT_TRUE(output_names().empty());
	encoder = nullptr;
	EXPECT_EQ(OBSEncoderAutoRelease(obs_get_encoder_by_name("korvan-duetcast-video")).Get(), nullptr);
	EXPECT_EQ(remote_decoder_stats().video_errors, 0u);
}

TEST_F(SenderPipelineTest, MonoSourceFillsBothChannelsAndMutingSendsSilence)
{
	OBSSourceAutoRelease mono = create_tone_source("mono", 440.0, true);
	OBSSourceAutoRelease remote = create_remote_source();
	SoundRecorder sound(remote);
	korvan::test::LinkedPair pair;
	const auto stop_sender = stop_sender_on_exit();
	pair.b.set_video_frame_handler(on_remote_video_frame);
	pair.b.set_audio_frame_handler(on_remote_audio_frame);
	pair.start_and_offer();
	ASSERT_TRUE(pair.wait_connected());
	ASSERT_TRUE(pair.wait_tracks_open());

	sender.set_sources("pattern", "mono");
	sender.set_encoder("obs_x264");
	ASSERT_TRUE(sender.start(&pair.a)) << errors.join("; ").toStdString();
	ASSERT_TRUE(wait_until([&] { return sound.frames() >= 36000; }, 5000)) << sound.frames();
	const std::vector<float> left = sound.channel(0), right = sound.channel(1);
	const std::vector<float> last_left(left.end() - 12000, left.end()),
		last_right(right.end() - 12000, right.end());
	EXPECT_GT(peak(last_left), 0.2f);
	EXPECT_NEAR(tone_frequency(last_left), 440.0, 440.0 * 0.02);
	float difference = 0.0f;
	for (size_t i = 0; i < last_left.size(); i++)
		difference = std::max(difference, std::fabs(last_left[i] - last_right[i]));
	EXPECT_LT(difference, 0.05f) << "the channels differ";

	// Muted, the stream goes on with silence (once the sound already on its way has arrived).
	obs_source_set_muted(mono, true);
	const uint64_t audio_before = remote_decoder_stats().audio_frames;
	const auto quiet_block = [&] {
		sound.clear();
		wait_until([&] { return sound.frames() >= 4800; }, 2000);
		return sound.frames() >= 4800 && peak(sound.channel(0)) < 0.01f && peak(sound.channel(1)) < 0.01f;
	};
	// The interleaving output holds sound back until video of the same time is encoded, so a busy
	// machine may take a while.
	EXPECT_TRUE(wait_until(quiet_block, 10000));
	// Silent packets keep coming; on a quick machine the quiet block can be heard before many have.
	EXPECT_TRUE(wait_until([&] { return remote_decoder_stats().audio_frames > audio_before + 10; }, 5000))
		<< remote_decoder_stats().audio_frames << " after " << audio_before;
	EXPECT_TRUE(errors.isEmpty());
}

// What the user sees of OBS: channel 0, the public sources and scenes, and the main video.
struct ProgramView {
	obs_source_t *channel0;
	std::vector<std::string> sources;
	video_t *main_video;
	obs_video_info video;
	bool operator==(const ProgramView &other) const
	{
		return channel0 == other.channel0 && sources == other.sources && main_video == other.main_video &&
		       video.output_width == other.video.output_width &&
		       video.output_height == other.video.output_height && video.fps_num == other.video.fps_num;
	}
};

ProgramView program_view()
{
	ProgramView view{};
	OBSSourceAutoRelease channel0 = obs_get_output_source(0);
	view.channel0 = channel0;
	view.sources = public_source_names();
	view.main_video = obs_get_video();
	obs_get_video_info(&view.video);
	return view;
}

TEST_F(SenderPipelineTest, UserProgramIsUntouchedBeforeDuringAndAfterSending)
{
	obs_sceneitem_t *item = obs_scene_find_source(user_scene, "pattern");
	ASSERT_NE(item, nullptr);
	vec2 position, scale;
	obs_sceneitem_get_pos(item, &position);
	obs_sceneitem_get_scale(item, &scale);
	const obs_bounds_type bounds = obs_sceneitem_get_bounds_type(item);
	const ProgramView before = program_view();

	korvan::PeerTransport transport; // never connected: the packets are simply refused
	sender.set_sources("pattern", "tone");
	ASSERT_TRUE(sender.start(&transport)) << errors.join("; ").toStdString();
	EXPECT_TRUE(program_view() == before);
	EXPECT_EQ(output_names(), std::vector<std::string>{"Korvan Duetcast"});
	vec2 position_now, scale_now;
	obs_sceneitem_get_pos(item, &position_now);
	obs_sceneitem_get_scale(item, &scale_now);
	EXPECT_EQ(position_now.x, position.x);
	EXPECT_EQ(scale_now.x, scale.x);
	EXPECT_EQ(obs_sceneitem_get_bounds_type(item), bounds);
	EXPECT_EQ(obs_sceneitem_get_source(item), pattern.Get());

	sender.stop();
	EXPECT_TRUE(program_view() == before);
	EXPECT_TRUE(output_names().empty());
	EXPECT_TRUE(errors.isEmpty());
}

TEST_F(SenderPipelineTest, EncoderChoiceSkipsEncodersThisObsLacksAndFallsBackToX264)
{
	korvan::PeerTransport transport;
	sender.set_sources("pattern", "tone");
	sender.set_encoder("no_such_encoder");
	ASSERT_TRUE(sender.start(&transport)) << errors.join("; ").toStdString();
	EXPECT_EQ(sender.active_encoder(), "obs_x264");
	EXPECT_TRUE(errors.isEmpty());
	// The preferred id and the hardware encoders before obs_x264 are not types this OBS has: none
	// of them costs an attempt.
	EXPECT_EQ(count_log_lines("[Korvan Duetcast] encoder failed to start: "), 0u);
	EXPECT_EQ(
		count_log_lines(
			"[Korvan Duetcast] encoder started successfully: obs_x264; quality: high; bitrate: 12000 Kbps"),
		1u);
	EXPECT_EQ(count_log_lines("[Korvan Duetcast] selected Opus encoder: ffmpeg_opus"), 1u);

	// Asking for obs_x264 directly starts it at the first attempt.
	clear_log();
	sender.set_encoder("obs_x264");
	EXPECT_EQ(sender.active_encoder(), "obs_x264");
	EXPECT_EQ(count_log_lines("[Korvan Duetcast] encoder failed to start: "), 0u);
	EXPECT_EQ(count_log_lines("[Korvan Duetcast] selected Opus encoder: ffmpeg_opus"), 1u);
}

// An H.264 encoder type OBS has, but which cannot start (as hardware encoders without their device).
obs_encoder_info broken_encoder_info()
{
	obs_encoder_info info = {};
	info.id = "duetcast_test_broken_h264";
	info.type = OBS_ENCODER_VIDEO;
	info.codec = "h264";
	info.get_name = [](void *) { return "Broken H.264"; };
	info.create = [](obs_data_t *, obs_encoder_t *) -> void * { return nullptr; };
	info.destroy = [](void *) {};
	info.encode = [](void *, encoder_frame *, encoder_packet *, bool *) { return false; };
	return info;
}

TEST_F(SenderPipelineTest, AnEncoderThatFailedToStartIsNotTriedAgain)
{
	static const obs_encoder_info broken = broken_encoder_info();
	static const bool registered = (obs_register_encoder(&broken), true);
	ASSERT_TRUE(registered);
	korvan::PeerTransport transport;
	sender.set_sources("pattern", "tone");
	sender.set_encoder("duetcast_test_broken_h264");
	ASSERT_TRUE(sender.start(&transport)) << errors.join("; ").toStdString();
	EXPECT_EQ(sender.active_encoder(), "obs_x264");
	EXPECT_EQ(count_exact_log_lines("[Korvan Duetcast] encoder failed to start: duetcast_test_broken_h264"), 1u);

	// The next link goes straight to the encoder that works.
	sender.stop();
	clear_log();
	ASSERT_TRUE(sender.start(&transport)) << errors.join("; ").toStdString();
	EXPECT_EQ(sender.active_encoder(), "obs_x264");
	EXPECT_EQ(count_log_lines("[Korvan Duetcast] encoder failed to start: "), 0u);
	EXPECT_EQ(count_log_lines("[Korvan Duetcast] selected Opus encoder: ffmpeg_opus"), 1u);
}

} // namespace
} // namespace duetcast_sender_test
