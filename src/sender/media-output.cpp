/*
 * Registers a private encoded output with libobs and passes the packets of its encoders to the
 * peer transport. The state pointer that output_create reads from the settings becomes the data
 * argument of the later callbacks, so the output and the sender work on one SenderState.
 * output_start opens the active flag before data capture begins, output_stop closes it before
 * capture ends, and output_encoded_packet drops whatever arrives while it is closed.
 */
#include "sender/media-output.hpp"

#include "log/guarded.hpp"
#include "sender/sender-state.hpp"
#include "transport/peer-transport.hpp"

#include <cstddef>
#include <cstring>
#include <vector>

using korvan::SenderState;

obs_output_info media_output_info = {};

void register_media_output()
{
	media_output_info = {};
	media_output_info.id = "korvan_duetcast_output";
	// OBS_OUTPUT_ENCODED makes libobs deliver compressed packets instead of raw frames. With both
	// media flags set it wants a video and an audio encoder, so an Opus encoder is attached even
	// when no sound is sent.
	media_output_info.flags = OBS_OUTPUT_VIDEO | OBS_OUTPUT_AUDIO | OBS_OUTPUT_ENCODED;
	media_output_info.get_name = output_get_name;
	media_output_info.create = output_create;
	media_output_info.destroy = output_destroy;
	media_output_info.start = output_start;
	media_output_info.stop = output_stop;
	media_output_info.encoded_packet = output_encoded_packet;
	media_output_info.encoded_video_codecs = "h264";
	media_output_info.encoded_audio_codecs = "opus";
	obs_register_output_s(&media_output_info, sizeof(media_output_info));
}

double packet_seconds(const encoder_packet &packet)
{
	if (packet.timebase_den == 0)
		return 0.0;
	// With a time base of 1/30, pts 45 gives 1.5 s; integer division would drop the half.
	return double(packet.timebase_num) * double(packet.pts) / double(packet.timebase_den);
}

const char *output_get_name(void *)
{
	return "Korvan Duetcast WebRTC Output";
}

void *output_create(obs_data_t *settings, obs_output_t *output)
{
	auto *state = reinterpret_cast<SenderState *>(static_cast<uintptr_t>(obs_data_get_int(settings, "state_ptr")));
	if (state)
		state->output = output;
	return state;
}

void output_destroy(void *data)
{
	if (auto *state = static_cast<SenderState *>(data)) {
		// The state belongs to the sender, so it is only unlinked here, not deleted.
		state->output = nullptr;
		state->active = false;
	}
}

bool output_start(void *data)
{
	auto *state = static_cast<SenderState *>(data);
	if (!state || !state->output || !state->transport)
		return false;
	// Both encoders must be ready before the gate opens; a failure here leaves active false.
	if (!obs_output_can_begin_data_capture(state->output, 0) || !obs_output_initialize_encoders(state->output, 0))
		return false;
	// Open the gate before the first packet can arrive.
	state->active = true;
	obs_output_begin_data_capture(state->output, 0);
	return true;
}

void output_stop(void *data, uint64_t)
{
	auto *state = static_cast<SenderState *>(data);
	if (state && state->output && state->active) {
		state->active = false;
		obs_output_end_data_capture(state->output);
	}
}

namespace {

void forward_packet(const SenderState &state, const encoder_packet &packet)
{
	korvan::PeerTransport &transport = *state.transport;
	const double seconds = packet_seconds(packet);
	const auto *bytes = reinterpret_cast<const std::byte *>(packet.data);

	if (packet.type == OBS_ENCODER_VIDEO) {
		uint8_t *headers = nullptr;
		size_t header_size = 0;
		// Every key frame carries the sequence headers, so a receiver can start at any of them.
		if (packet.keyframe && state.video_encoder &&
		    obs_encoder_get_extra_data(state.video_encoder, &headers, &header_size) && headers &&
		    header_size > 0) {
			// Headers must precede the picture they describe: 40 header bytes and a 5000-byte
			// packet become one 5040-byte frame.
			std::vector<std::byte> frame(header_size + packet.size);
			std::memcpy(frame.data(), headers, header_size);
			std::memcpy(frame.data() + header_size, packet.data, packet.size);
			transport.send_video_frame(frame.data(), frame.size(), seconds, true);
			return;
		}
		// Pictures between key frames, and key frames whose encoder reports no headers, go out
		// unchanged.
		transport.send_video_frame(bytes, packet.size, seconds, packet.keyframe);
	} else if (packet.type == OBS_ENCODER_AUDIO) {
		if (state.send_audio)
			transport.send_audio_frame(bytes, packet.size, seconds);
	}
}

} // namespace

// Runs on OBS's encoder threads. transport, video_encoder and send_audio stay fixed while the
// output exists; active is the gate that stop closes while packets may still arrive.
void output_encoded_packet(void *data, encoder_packet *packet)
{
	auto *state = static_cast<SenderState *>(data);
	if (!state || !state->active || !state->transport || !packet || !packet->data || packet->size == 0)
		return;
	// A failed allocation costs this one packet.
	korvan::guarded("output_encoded_packet", [&] { forward_packet(*state, *packet); });
}
