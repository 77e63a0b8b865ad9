// The process-wide receiver: hands every received frame to the decoder of the newest remote source.
#pragma once

#include "transport/encoded-frame.hpp"

#include <atomic>
#include <cstdint>

class RemoteDecoder;

struct RemoteDecoderStats {
	uint64_t video_frames = 0;
	uint64_t audio_frames = 0;
	uint64_t video_errors = 0;
	uint64_t audio_errors = 0;
	// Decoded pictures kept from OBS because their reference chain was broken.
	uint64_t video_held = 0;
	// Audio packets that never came in time; of those, rebuilt from the next packet's FEC data,
	// and concealed. The rest (a long outage) are left as a gap.
	uint64_t audio_lost = 0;
	uint64_t audio_recovered = 0;
	uint64_t audio_concealed = 0;
	bool has_active_decoder = false;
};

// The decoder counters; the decoders bump them, registration restarts them.
struct RemoteDecoderCounters {
	std::atomic<uint64_t> video_frames{0};
	std::atomic<uint64_t> audio_frames{0};
	std::atomic<uint64_t> video_errors{0};
	std::atomic<uint64_t> audio_errors{0};
	std::atomic<uint64_t> video_held{0};
	std::atomic<uint64_t> audio_lost{0};
	std::atomic<uint64_t> audio_recovered{0};
	std::atomic<uint64_t> audio_concealed{0};
};
RemoteDecoderCounters &remote_decoder_counters();

// Used only by the remote source's create and destroy callbacks.
void register_active_decoder(RemoteDecoder *decoder);
void unregister_active_decoder(RemoteDecoder *decoder);

// The transport's received-frame handlers; decode on the calling thread.
void on_remote_video_frame(korvan::EncodedFrame frame);
// As on_remote_video_frame; true when the picture broke and the peer is to be asked for a key
// frame (RemoteDecoder::decode_video).
bool decode_remote_video_frame(korvan::EncodedFrame frame);
void on_remote_audio_frame(korvan::EncodedFrame frame);

RemoteDecoderStats remote_decoder_stats();
