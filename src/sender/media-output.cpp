#include "sender/media-output.hpp"

#include "log/guarded.hpp"
#include "sender/sender-state.hpp"
#include "transport/peer-transport.hpp"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <vector>

using korvan::SenderState;

obs_output_info media_output_info = {};
obs_output_info sound_output_info = {};

void register_media_output()
{
	media_output_info = {};
	media_output_info.id = "korvan_duetcast_output";
	media_output_info.flags = OBS_OUTPUT_VIDEO | OBS_OUTPUT_ENCODED;
	media_output_info.get_name = output_get_name;
	media_output_info.create = output_create;
	media_output_info.destroy = output_destroy;
	media_output_info.start = output_start;
	media_output_info.stop = output_stop;
	media_output_info.encoded_packet = output_encoded_packet;
	media_output_info.encoded_video_codecs = "h264";
	obs_register_output_s(&media_output_info, sizeof(media_output_info));

	sound_output_info = {};
	sound_output_info.id = "korvan_duetcast_audio_output";
	sound_output_info.flags = OBS_OUTPUT_AUDIO | OBS_OUTPUT_ENCODED;
	sound_output_info.get_name = sound_output_get_name;
	sound_output_info.create = sound_output_create;
	sound_output_info.destroy = sound_output_destroy;
	sound_output_info.start = sound_output_start;
	sound_output_info.stop = sound_output_stop;
	sound_output_info.encoded_packet = output_encoded_packet;
	sound_output_info.encoded_audio_codecs = "opus";
	obs_register_output_s(&sound_output_info, sizeof(sound_output_info));
}

double packet_seconds(const encoder_packet &packet)
{
	if (packet.timebase_den == 0)
		return 0.0;
	return double(packet.timebase_num) * double(packet.pts) / double(packet.timebase_den);
}

namespace {

// Which of the state's two outputs a callback serves: its handle and its packet gate.
struct OutputSlot {
	obs_output_t *SenderState::*output;
	std::atomic<bool> SenderState::*active;
};
constexpr OutputSlot video_slot{&SenderState::output, &SenderState::active};
constexpr OutputSlot sound_slot{&SenderState::sound_output, &SenderState::sound_active};

SenderState *state_from(obs_data_t *settings)
{
	return reinterpret_cast<SenderState *>(static_cast<uintptr_t>(obs_data_get_int(settings, "state_ptr")));
}

void *create_slot(const OutputSlot &slot, obs_data_t *settings, obs_output_t *output)
{
	SenderState *state = state_from(settings);
	if (state)
		state->*slot.output = output;
	return state;
}

void destroy_slot(const OutputSlot &slot, void *data)
{
	if (auto *state = static_cast<SenderState *>(data)) {
		state->*slot.output = nullptr;
		state->*slot.active = false;
	}
}

bool start_slot(const OutputSlot &slot, void *data)
{
	auto *state = static_cast<SenderState *>(data);
	obs_output_t *output = state ? state->*slot.output : nullptr;
	if (!output || !state->transport)
		return false;
	if (!obs_output_can_begin_data_capture(output, 0) || !obs_output_initialize_encoders(output, 0))
		return false;
	// Open the gate before the first packet can arrive.
	state->*slot.active = true;
	obs_output_begin_data_capture(output, 0);
	return true;
}

void stop_slot(const OutputSlot &slot, void *data)
{
	auto *state = static_cast<SenderState *>(data);
	if (state && state->*slot.output && state->*slot.active) {
		state->*slot.active = false;
		obs_output_end_data_capture(state->*slot.output);
	}
}

} // namespace

const char *output_get_name(void *)
{
	return "Korvan Duetcast WebRTC Output";
}

void *output_create(obs_data_t *settings, obs_output_t *output)
{
	return create_slot(video_slot, settings, output);
}

void output_destroy(void *data)
{
	destroy_slot(video_slot, data);
}

bool output_start(void *data)
{
	return start_slot(video_slot, data);
}

void output_stop(void *data, uint64_t)
{
	stop_slot(video_slot, data);
}

const char *sound_output_get_name(void *)
{
	return "Korvan Duetcast WebRTC Audio Output";
}

void *sound_output_create(obs_data_t *settings, obs_output_t *output)
{
	return create_slot(sound_slot, settings, output);
}

void sound_output_destroy(void *data)
{
	destroy_slot(sound_slot, data);
}

bool sound_output_start(void *data)
{
	return start_slot(sound_slot, data);
}

void sound_output_stop(void *data, uint64_t)
{
	stop_slot(sound_slot, data);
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
			std::vector<std::byte> frame(header_size + packet.size);
			std::memcpy(frame.data(), headers, header_size);
			std::memcpy(frame.data() + header_size, packet.data, packet.size);
			transport.send_video_frame(frame.data(), frame.size(), seconds, true);
			return;
		}
		transport.send_video_frame(bytes, packet.size, seconds, packet.keyframe);
	} else if (packet.type == OBS_ENCODER_AUDIO) {
		if (state.send_audio)
			transport.send_audio_frame(bytes, packet.size, seconds);
	}
}

} // namespace

// Runs on OBS's encoder threads. transport, video_encoder and send_audio stay fixed while the
// outputs exist; each output's gate (active, sound_active) is what its stop closes while packets may
// still arrive.
void output_encoded_packet(void *data, encoder_packet *packet)
{
	auto *state = static_cast<SenderState *>(data);
	if (!state || !state->transport || !packet || !packet->data || packet->size == 0)
		return;
	if (!(packet->type == OBS_ENCODER_VIDEO ? state->active : state->sound_active))
		return;
	// A failed allocation costs this one packet.
	korvan::guarded("output_encoded_packet", [&] { forward_packet(*state, *packet); });
}
