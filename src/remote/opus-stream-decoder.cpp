/*
 * Turns received Opus packets into blocks of float samples and fills the places of lost ones. Each
 * packet's sender time is compared with the end of the last one decoded: a late packet is dropped,
 * and a short jump ahead is mended before the packet itself is decoded. All blocks come from one
 * libopus decoder whose state carries over, so they must be made in time order.
 */
#include "remote/opus-stream-decoder.hpp"

#include <opus.h>

#include <algorithm>
#include <cmath>

namespace {

// The start of the range decoder of RFC 6716 4.1, enough to read the first equiprobable flags.
class RangeBits {
public:
	RangeBits(const uint8_t *data, size_t size) : data(data), size(size)
	{
		rem = next();
		val = rng - 1 - (rem >> 1);
		normalize();
	}
	bool bit()
	{
		const uint32_t s = rng >> 1;
		const bool set = val < s;
		if (!set)
			val -= s;
		rng = set ? s : rng - s;
		normalize();
		return set;
	}

private:
	uint32_t next() { return offset < size ? data[offset++] : 0; }
	void normalize()
	{
		// The starting range of 128 takes three rounds to reach 2^31; each flag halves it, so the
		// next byte is pulled in after eight flags.
		while (rng <= (1u << 23)) {
			rng <<= 8;
			const uint32_t previous = rem;
			rem = next();
			const uint32_t sym = ((previous << 8) | rem) >> 1;
			val = ((val << 8) + (255 & ~sym)) & ((1u << 31) - 1);
		}
	}

	const uint8_t *data;
	size_t size;
	size_t offset = 0;
	uint32_t rng = 128, val = 0, rem = 0;
};

} // namespace

bool opus_packet_has_fec(const uint8_t *data, size_t size)
{
	if (!data || size < 2 || size > 1275 * 3)
		return false;
	const int config = data[0] >> 3;
	if (config >= 16)
		return false; // CELT only
	unsigned char toc = 0;
	const unsigned char *frames[48] = {};
	opus_int16 sizes[48] = {};
	if (opus_packet_parse(data, opus_int32(size), &toc, frames, sizes, nullptr) < 1 || sizes[0] <= 0)
		return false;
	// SILK frames of 20 ms in one Opus frame: 10 and 20 ms give one, 40 ms two, 60 ms three.
	const int duration = config < 12 ? config % 4 : config % 2;
	const int silk_frames = duration < 2 ? 1 : duration;
	const int channels = (data[0] & 0x4) ? 2 : 1;
	RangeBits bits(frames[0], size_t(sizes[0]));
	// Flags can only be read in sequence. In a 60 ms stereo packet the FEC flags are the fourth
	// and the eighth bit, each after three voice activity flags.
	for (int channel = 0; channel < channels; ++channel) {
		for (int i = 0; i < silk_frames; ++i)
			bits.bit(); // voice activity
		if (bits.bit())
			return true;
	}
	return false;
}

void OpusStreamDecoder::Deleter::operator()(OpusDecoder *decoder) const
{
	opus_decoder_destroy(decoder);
}

OpusStreamDecoder::OpusStreamDecoder()
{
	int error = OPUS_OK;
	decoder.reset(opus_decoder_create(kSampleRate, kChannels, &error));
	if (error != OPUS_OK)
		decoder.reset();
}

OpusStreamDecoder::~OpusStreamDecoder() = default;

bool OpusStreamDecoder::decode_into(const uint8_t *data, size_t size, int frames, bool fec, double seconds,
				    std::vector<Block> &out)
{
	Block block;
	block.seconds = seconds;
	block.samples.resize(size_t(frames) * kChannels);
	// Null data makes libopus conceal; with fec set it rebuilds the packet before data, so frames
	// must be the lost packet's length.
	const int decoded =
		opus_decode_float(decoder.get(), data, opus_int32(size), block.samples.data(), frames, fec ? 1 : 0);
	if (decoded <= 0)
		return false;
	block.frames = size_t(decoded);
	block.samples.resize(block.frames * kChannels);
	out.push_back(std::move(block));
	return true;
}

bool OpusStreamDecoder::decode(const uint8_t *data, size_t size, double seconds, std::vector<Block> &out)
{
	out.clear();
	if (!decoder || !data || size == 0 || !std::isfinite(seconds))
		return false;
	const int frames = opus_packet_get_nb_samples(data, opus_int32(size), kSampleRate);
	if (frames <= 0)
		return false;

	if (started) {
		const double frame_seconds = double(last_frames) / kSampleRate;
		// With 20 ms packets, one that starts 20 ms before the expected time is dropped, while one
		// 5 ms before it is decoded. A step back of a second or more counts as a new start.
		const double ahead = seconds - next_seconds;
		if (ahead < -frame_seconds / 2 && ahead > -1.0)
			return true; // already handed on, or concealed in its place
		const long missing = std::lround(ahead / frame_seconds);
		if (ahead > 0 && ahead < 1.0 && missing > 0) {
			count.lost += uint64_t(missing);
			// Only the packet right before this one can come back from its FEC data; the
			// ones before that are concealed, as far as concealment carries.
			const long mended = std::min<long>(missing, kMaxMended);
			// With 20 ms packets, 1.00 s expected and 1.14 s received give seven lost: i runs from
			// 2 to 6, filling 1.04 to 1.12 s, and the first two stay a gap.
			for (long i = missing - mended; i < missing; ++i) {
				const double at = next_seconds + double(i) * frame_seconds;
				const bool fec = i == missing - 1 && opus_packet_has_fec(data, size);
				const bool ok = fec ? decode_into(data, size, last_frames, true, at, out)
						    : decode_into(nullptr, 0, last_frames, false, at, out);
				if (ok)
					++(fec ? count.recovered : count.concealed);
			}
		}
	}

	if (!decode_into(data, size, frames, false, seconds, out))
		return false;
	started = true;
	last_frames = frames;
	// Taken from the packet's own time, so rounding does not add up.
	next_seconds = seconds + double(frames) / kSampleRate;
	return true;
}
