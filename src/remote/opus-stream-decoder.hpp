// Decodes one received Opus stream with libopus and mends lost packets, so that a lost packet
// costs neither a gap nor a click in the sound handed on:
// - a packet is lost when the sender times jump ahead of the end of the previous packet;
// - the lost packet right before a received one is rebuilt from that packet's in-band FEC data
//   (a lower-rate copy the encoder carries along, SILK and hybrid modes only), when it has some;
// - what FEC cannot rebuild is concealed by Opus's own loss concealment, up to kMaxMended
//   packets; a longer outage is left as a gap, which the sound timeline handles;
// - a packet older than what was already handed on (reordered too late, or repeated) is dropped.
// Always decodes to interleaved stereo float at 48 kHz, whatever the sender's channel count.
//
// Not thread-safe: the remote decoder calls it under its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct OpusDecoder;

class OpusStreamDecoder {
public:
	static constexpr int kSampleRate = 48000;
	static constexpr int kChannels = 2;
	// Opus's concealment fades to silence within about this many 20 ms packets.
	static constexpr int kMaxMended = 5;

	struct Counters {
		uint64_t lost = 0;      // packets that never came in time
		uint64_t recovered = 0; // of those, rebuilt from the next packet's FEC data
		uint64_t concealed = 0; // of those, concealed
	};

	// Decoded sound: interleaved samples, and the sender media time of the first.
	struct Block {
		double seconds = 0.0;
		size_t frames = 0;
		std::vector<float> samples;
	};

	OpusStreamDecoder();
	~OpusStreamDecoder();
	OpusStreamDecoder(const OpusStreamDecoder &) = delete;
	OpusStreamDecoder &operator=(const OpusStreamDecoder &) = delete;

	// False when libopus could not make a decoder; decode then always fails.
	bool valid() const { return decoder != nullptr; }

	// Decodes one received packet whose sender media time is `seconds`. Blocks mending lost
	// packets before it come first in `out`, then its own; `out` is empty for a dropped packet.
	// False when the packet is not Opus (nothing is handed on for it).
	bool decode(const uint8_t *data, size_t size, double seconds, std::vector<Block> &out);

	const Counters &counters() const { return count; }

private:
	bool decode_into(const uint8_t *data, size_t size, int frames, bool fec, double seconds,
			 std::vector<Block> &out);

	struct Deleter {
		void operator()(OpusDecoder *decoder) const;
	};
	std::unique_ptr<OpusDecoder, Deleter> decoder;
	bool started = false;
	double next_seconds = 0.0; // sender time right after the last packet handed on
	int last_frames = 960;     // samples per channel of the last packet
	Counters count;
};

// Whether an Opus packet carries in-band FEC data for the packet before it: the LBRR flag of the
// first frame's SILK layer (RFC 6716 4.2.3-4.2.4); CELT-only packets never do.
bool opus_packet_has_fec(const uint8_t *data, size_t size);
