// The private output type: its lifecycle in OBS, and what its packet callback hands a real
// transport (received by a second one on loopback).
#include "sender-test-support.hpp"

#include "sender/media-output.hpp"
#include "sender/sender-state.hpp"
#include "transport-test-support.hpp"

namespace duetcast_sender_test {
namespace {

using korvan::EncodedFrame;
using korvan::SenderState;
using korvan::test::Recorder;

const auto *environment = testing::AddGlobalTestEnvironment(new SenderObsEnvironment);

OBSOutputAutoRelease create_output(SenderState *state)
{
	OBSDataAutoRelease settings = obs_data_create();
	if (state)
		obs_data_set_int(settings, "state_ptr", static_cast<long long>(reinterpret_cast<uintptr_t>(state)));
	return obs_output_create("korvan_duetcast_output", "Korvan Duetcast", settings, nullptr);
}

TEST(MediaOutputTest, OutputStartsOnlyWithAStateATransportAndItsEncoders)
{
	EXPECT_STREQ(obs_output_get_display_name("korvan_duetcast_output"), "Korvan Duetcast WebRTC Output");
	EXPECT_EQ(obs_get_output_flags("korvan_duetcast_output"), 7u);

	OBSOutputAutoRelease orphan = create_output(nullptr);
	ASSERT_NE(orphan.Get(), nullptr);
	EXPECT_FALSE(obs_output_start(orphan));

	SenderState state;
	OBSOutputAutoRelease output = create_output(&state);
	ASSERT_NE(output.Get(), nullptr);
	EXPECT_EQ(state.output, output.Get());
	EXPECT_FALSE(obs_output_start(output)); // no transport
	korvan::PeerTransport transport;
	state.transport = &transport;
	EXPECT_FALSE(obs_output_start(output)); // no encoders
	EXPECT_FALSE(state.active);
	output_stop(&state, 0); // not active: nothing to end
	output_stop(nullptr, 0);

	// Releasing the output detaches it from the state and closes the packet gate.
	state.active = true;
	output = nullptr;
	EXPECT_EQ(state.output, nullptr);
	EXPECT_FALSE(state.active);
	output_destroy(nullptr);
}

encoder_packet make_packet(obs_encoder_type type, const std::vector<std::byte> &bytes, int64_t pts, bool keyframe)
{
	encoder_packet packet = {};
	packet.type = type;
	packet.data = reinterpret_cast<uint8_t *>(const_cast<std::byte *>(bytes.data()));
	packet.size = bytes.size();
	packet.pts = packet.dts = pts;
	packet.timebase_num = 1;
	packet.timebase_den = type == OBS_ENCODER_VIDEO ? 30 : 48000;
	packet.keyframe = keyframe;
	return packet;
}

TEST(MediaOutputTest, PacketsReachTheTransportOnlyThroughAnOpenGate)
{
	korvan::test::LinkedPair pair;
	Recorder<EncodedFrame> video;
	Recorder<EncodedFrame> audio;
	pair.b.set_video_frame_handler([&](EncodedFrame frame) { video.add(std::move(frame)); });
	pair.b.set_audio_frame_handler([&](EncodedFrame frame) { audio.add(std::move(frame)); });
	pair.start_and_offer();
	ASSERT_TRUE(pair.wait_connected());
	ASSERT_TRUE(pair.wait_tracks_open());

	SenderState state;
	state.transport = &pair.a;
	state.active = true;

	const auto au = [](uint8_t seed) { return korvan::test::make_h264_access_unit(300, seed); };
	const auto opus = [](uint8_t seed) { return korvan::test::make_payload(120, seed); };
	const std::vector<std::byte> empty, key = au(1), delta = au(2), sound = opus(3), muted_sound = opus(4),
					    while_muted = au(5), closed_video = au(6), closed_sound = opus(7),
					    no_transport = au(8), last_sound = opus(9), last_video = au(10);
	const auto send = [&state](encoder_packet packet) { output_encoded_packet(&state, &packet); };

	// A key frame from a state without an encoder goes as it is, flagged as a key frame.
	send(make_packet(OBS_ENCODER_VIDEO, key, 0, true));
	send(make_packet(OBS_ENCODER_VIDEO, delta, 1, false));
	send(make_packet(OBS_ENCODER_AUDIO, sound, 0, false));
	// Sound switched off: Opus is dropped, video goes on.
	state.send_audio = false;
	send(make_packet(OBS_ENCODER_AUDIO, muted_sound, 960, false));
	send(make_packet(OBS_ENCODER_VIDEO, while_muted, 2, false));
	state.send_audio = true;
	// Empty packets, a closed gate and no transport: nothing goes out.
	send(make_packet(OBS_ENCODER_VIDEO, empty, 3, false));
	encoder_packet no_data = make_packet(OBS_ENCODER_VIDEO, delta, 3, false);
	no_data.data = nullptr;
	send(no_data);
	output_encoded_packet(&state, nullptr);
	output_encoded_packet(nullptr, &no_data);
	state.active = false;
	send(make_packet(OBS_ENCODER_VIDEO, closed_video, 3, false));
	send(make_packet(OBS_ENCODER_AUDIO, closed_sound, 960, false));
	state.active = true;
	state.transport = nullptr;
	send(make_packet(OBS_ENCODER_VIDEO, no_transport, 3, false));
	state.transport = &pair.a;
	send(make_packet(OBS_ENCODER_AUDIO, last_sound, 48000, false));
	send(make_packet(OBS_ENCODER_VIDEO, last_video, 30, false));

	ASSERT_TRUE(video.wait_count(4));
	ASSERT_TRUE(audio.wait_count(2));
	std::this_thread::sleep_for(std::chrono::milliseconds(50)); // anything late would show now
	const std::vector<EncodedFrame> videos = video.snapshot(), sounds = audio.snapshot();
	ASSERT_EQ(videos.size(), 4u);
	ASSERT_EQ(sounds.size(), 2u);
	const std::vector<std::byte> expected_video[] = {key, delta, while_muted, last_video};
	for (size_t i = 0; i < 4; i++)
		EXPECT_EQ(videos[i].data, korvan::test::with_long_start_codes(expected_video[i])) << "video " << i;
	EXPECT_EQ(sounds[0].data, sound);
	EXPECT_EQ(sounds[1].data, last_sound);
	// Media times keep the encoders' spacing (the RTP clocks start at random values).
	EXPECT_NEAR(videos[1].timestamp - videos[0].timestamp, 1.0 / 30, 1e-4);
	EXPECT_NEAR(videos[3].timestamp - videos[0].timestamp, 1.0, 1e-4);
	EXPECT_NEAR(sounds[1].timestamp - sounds[0].timestamp, 1.0, 1e-4);
	size_t sent = 0;
	for (const auto &bytes : {key, delta, while_muted, last_video, sound, last_sound})
		sent += bytes.size();
	EXPECT_EQ(pair.a.snapshot_stats().bytes_sent, sent);
}

} // namespace
} // namespace duetcast_sender_test
