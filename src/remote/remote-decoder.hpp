// Decodes one remote source's H.264 and Opus into OBS asynchronous video and audio.
#pragma once

#include "remote/opus-stream-decoder.hpp"
#include "transport/encoded-frame.hpp"

#include <obs.h>

#include <cstdint>
#include <memory>

struct DecoderState;

class RemoteDecoder {
public:
	explicit RemoteDecoder(obs_source_t *source);
	~RemoteDecoder();
	RemoteDecoder(const RemoteDecoder &) = delete;
	RemoteDecoder &operator=(const RemoteDecoder &) = delete;

	// Called with the receiver's mutex held; report only through the counters and the log.
	// decode_video is true when the peer is to be asked for a key frame: the decoder refused the
	// unit, or the picture just broke (held until the next key frame). Once per break: while it
	// lasts, the transport repeats the request until a key frame comes.
	bool decode_video(korvan::EncodedFrame received);
	void decode_audio(korvan::EncodedFrame received);

	// Maps a sender media time (seconds) of one stream onto the OBS clock (nanoseconds). Each
	// stream is anchored on the arrival of its first frame and keeps the sender's spacing.
	uint64_t to_obs_timestamp(double seconds, bool is_video);

private:
	void present_video(double seconds);
	void present_audio(const OpusStreamDecoder::Block &block);
	// Hands OBS silence in the format of `like`, for a gap in the received sound.
	void output_silence(uint64_t start_ns, uint64_t duration_ns, const obs_source_audio &like);

	std::unique_ptr<DecoderState> state;
};

// Never fails for lack of codecs: a stream without a decoder is dropped silently.
std::unique_ptr<RemoteDecoder> create_remote_decoder(obs_source_t *source);
