/*
 * Registers an Opus audio encoder with libobs that adds in-band error correction, from which a
 * receiver can rebuild a lost packet using the next one. create makes one OpusFecEncoder for each
 * libobs encoder, and destroy frees it together with its codec and packet buffer. frame_size and
 * audio_info tell libobs what input to prepare, and encode relies on exactly that shape.
 */
#include "sender/opus-fec-encoder.hpp"

#include "log/guarded.hpp"

#include <opus.h>

#include <memory>
#include <vector>

namespace {

constexpr int kSampleRate = 48000;
constexpr int kFrames = 960; // 20 ms
// The loss the encoder plans its FEC copy for: enough to keep the copy on for speech and music.
constexpr int kExpectedLossPercent = 10;

struct OpusEncoderDeleter {
	void operator()(OpusEncoder *encoder) const { opus_encoder_destroy(encoder); }
};

struct OpusFecEncoder {
	std::unique_ptr<OpusEncoder, OpusEncoderDeleter> opus;
	int channels = 2;
	std::vector<uint8_t> packet = std::vector<uint8_t>(4000);
};

void apply_bitrate(OpusFecEncoder &encoder, obs_data_t *settings)
{
	// A setting of 96 becomes 96000 bit/s; zero or a negative value leaves the choice to Opus.
	const auto kbps = obs_data_get_int(settings, "bitrate");
	opus_encoder_ctl(encoder.opus.get(), OPUS_SET_BITRATE(kbps > 0 ? opus_int32(kbps * 1000) : OPUS_AUTO));
}

void *create(obs_data_t *settings, obs_encoder_t *owner)
{
	return korvan::guarded("opus_fec_encoder_create", static_cast<void *>(nullptr), [&]() -> void * {
		const size_t channels = audio_output_get_channels(obs_encoder_audio(owner));
		if (channels < 1 || channels > 2) {
			KD_LOG(LOG_WARNING, "Opus with FEC takes mono or stereo, not %zu channels", channels);
			return nullptr;
		}
		// Owned locally until release hands it to libobs, so an early return frees it.
		auto encoder = std::make_unique<OpusFecEncoder>();
		encoder->channels = int(channels);
		int error = OPUS_OK;
		encoder->opus.reset(
			opus_encoder_create(kSampleRate, encoder->channels, OPUS_APPLICATION_AUDIO, &error));
		if (error != OPUS_OK || !encoder->opus)
			return nullptr;
		apply_bitrate(*encoder, settings);
		opus_encoder_ctl(encoder->opus.get(), OPUS_SET_INBAND_FEC(1));
		opus_encoder_ctl(encoder->opus.get(), OPUS_SET_PACKET_LOSS_PERC(kExpectedLossPercent));
		return encoder.release();
	});
}

void destroy(void *data)
{
	delete static_cast<OpusFecEncoder *>(data);
}

bool update(void *data, obs_data_t *settings)
{
	// Changes the bitrate of the live codec; its error correction settings stay as create made
	// them.
	apply_bitrate(*static_cast<OpusFecEncoder *>(data), settings);
	return true;
}

bool encode(void *data, encoder_frame *frame, encoder_packet *packet, bool *received_packet)
{
	auto &encoder = *static_cast<OpusFecEncoder *>(data);
	// get_audio_info asked OBS for interleaved float at 48 kHz, one 20 ms frame per call.
	const opus_int32 size = opus_encode_float(encoder.opus.get(), reinterpret_cast<const float *>(frame->data[0]),
						  kFrames, encoder.packet.data(), opus_int32(encoder.packet.size()));
	if (size < 0) {
		KD_LOG(LOG_WARNING, "Opus encoder failed: %s", opus_strerror(size));
		return false;
	}
	// Points into the encoder's own buffer, which the next encode call overwrites.
	packet->data = encoder.packet.data();
	packet->size = size_t(size);
	packet->type = OBS_ENCODER_AUDIO;
	// Times count samples: a pts of 960 over 48000 is 0.02 s, one frame.
	packet->pts = frame->pts;
	packet->dts = frame->pts;
	packet->timebase_num = 1;
	packet->timebase_den = kSampleRate;
	packet->keyframe = true;
	*received_packet = true;
	return true;
}

size_t frame_size(void *)
{
	return kFrames;
}

void audio_info(void *, audio_convert_info *info)
{
	// The channel layout is left as OBS has it, which create already limited to mono or stereo.
	info->format = AUDIO_FORMAT_FLOAT;
	info->samples_per_sec = kSampleRate;
}

void defaults(obs_data_t *settings)
{
	obs_data_set_default_int(settings, "bitrate", 96);
}

} // namespace

void register_opus_fec_encoder()
{
	// A local is enough, because libobs copies the structure when it registers the encoder.
	obs_encoder_info info = {};
	info.id = kOpusFecEncoderId;
	info.type = OBS_ENCODER_AUDIO;
	info.codec = "opus";
	info.get_name = [](void *) { return "Opus (Korvan Duetcast, FEC)"; };
	info.create = create;
	info.destroy = destroy;
	info.update = update;
	info.encode = encode;
	info.get_frame_size = frame_size;
	info.get_audio_info = audio_info;
	info.get_defaults = defaults;
	obs_register_encoder(&info);
}
