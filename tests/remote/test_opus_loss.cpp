// The received-sound decoder fed real Opus packets (libopus, a 440 Hz tone, 20 ms packets) with
// packets missing, reordered and repeated: what it counts, and that the sound it hands on has no
// gap and no click where a packet was lost.
#include "remote/opus-stream-decoder.hpp"

#include <gtest/gtest.h>

#include <opus.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace {

constexpr int kFrames = 960; // 20 ms
constexpr int kPackets = 50;

using Packet = std::vector<uint8_t>;

// A stereo 440 Hz tone; with in-band FEC the encoder (told to expect loss) keeps a SILK layer and
// carries a copy of each packet in the next, without it this rate gives CELT-only packets.
std::vector<Packet> encode_tone(bool fec)
{
	int error = OPUS_OK;
	std::unique_ptr<OpusEncoder, void (*)(OpusEncoder *)> encoder(
		opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &error), opus_encoder_destroy);
	EXPECT_EQ(error, OPUS_OK);
	opus_encoder_ctl(encoder.get(), OPUS_SET_BITRATE(fec ? 48000 : 96000));
	opus_encoder_ctl(encoder.get(), OPUS_SET_INBAND_FEC(fec ? 1 : 0));
	opus_encoder_ctl(encoder.get(), OPUS_SET_PACKET_LOSS_PERC(fec ? 10 : 0));
	std::vector<Packet> packets;
	std::vector<float> pcm(kFrames * 2);
	for (int n = 0; n < kPackets; ++n) {
		for (int i = 0; i < kFrames; ++i)
			pcm[size_t(i) * 2] = pcm[size_t(i) * 2 + 1] =
				0.25f * float(std::sin(2 * M_PI * 440.0 * double(n * kFrames + i) / 48000.0));
		Packet packet(1500);
		const int size = opus_encode_float(encoder.get(), pcm.data(), kFrames, packet.data(), 1500);
		EXPECT_GT(size, 0);
		packet.resize(size_t(std::max(size, 0)));
		packets.push_back(std::move(packet));
	}
	return packets;
}

struct Case {
	const char *name;
	bool fec;
	std::vector<int> order; // the packets in the order they arrive
	uint64_t lost, recovered, concealed;
	int gap_packets; // packets left out of the sound handed on (a long outage)
};

std::vector<int> all_but(std::vector<int> left_out)
{
	std::vector<int> order;
	for (int i = 0; i < kPackets; ++i)
		if (std::find(left_out.begin(), left_out.end(), i) == left_out.end())
			order.push_back(i);
	return order;
}

std::vector<int> swapped(int a)
{
	std::vector<int> order = all_but({});
	std::swap(order[size_t(a)], order[size_t(a) + 1]);
	return order;
}

std::vector<int> repeated(int a)
{
	std::vector<int> order = all_but({});
	order.insert(order.begin() + a + 1, a);
	return order;
}

TEST(OpusStreamDecoder, LostPacketsAreRebuiltOrConcealedWithoutGapOrClick)
{
	const std::vector<Case> cases = {
		{"every packet", true, all_but({}), 0, 0, 0, 0},
		{"a packet missing", true, all_but({20}), 1, 1, 0, 0},
		{"two packets missing", true, all_but({20, 21}), 2, 1, 1, 0},
		{"two apart", true, all_but({10, 25}), 2, 2, 0, 0},
		{"a packet missing, no FEC in the stream", false, all_but({20}), 1, 0, 1, 0},
		{"two packets swapped", true, swapped(20), 1, 1, 0, 0},
		{"a packet repeated", true, repeated(20), 0, 0, 0, 0},
		{"an outage longer than concealment", true, all_but({20, 21, 22, 23, 24, 25, 26, 27}), 8, 1, 4, 3},
	};
	const std::vector<Packet> with_fec = encode_tone(true), without_fec = encode_tone(false);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		const std::vector<Packet> &packets = c.fec ? with_fec : without_fec;
		OpusStreamDecoder decoder;
		ASSERT_TRUE(decoder.valid());
		std::vector<OpusStreamDecoder::Block> blocks, all;
		for (int n : c.order) {
			ASSERT_TRUE(
				decoder.decode(packets[size_t(n)].data(), packets[size_t(n)].size(), n * 0.02, blocks));
			all.insert(all.end(), blocks.begin(), blocks.end());
		}
		EXPECT_EQ(decoder.counters().lost, c.lost);
		EXPECT_EQ(decoder.counters().recovered, c.recovered);
		EXPECT_EQ(decoder.counters().concealed, c.concealed);

		// The blocks follow one another on the sender's timeline, but for an outage's gap.
		size_t frames = 0;
		int gaps = 0;
		for (size_t i = 1; i < all.size(); ++i) {
			const double step = all[i].seconds - all[i - 1].seconds - double(all[i - 1].frames) / 48000;
			EXPECT_GE(step, -1e-6) << "block " << i;
			gaps += int(std::lround(step / 0.02));
		}
		for (const auto &block : all)
			frames += block.frames;
		EXPECT_EQ(gaps, c.gap_packets);
		EXPECT_EQ(frames, size_t(kPackets - c.gap_packets) * kFrames);

		// No click: within a block and across the seams, one sample never jumps by more than a
		// few times the tone's steepest step (0.0144). Sound that stopped or restarted at a seam
		// would jump by up to 0.25. Encoder warm-up at the start is left out.
		float previous = all.front().samples[0], steepest = 0.0f;
		for (size_t b = 0; b < all.size(); ++b) {
			const bool after_gap =
				b > 0 && all[b].seconds - all[b - 1].seconds > double(all[b - 1].frames) / 48000 + 1e-3;
			for (size_t i = 0; i < all[b].frames; ++i) {
				const float sample = all[b].samples[i * 2];
				if (all[b].seconds >= 0.1 && !(after_gap && i == 0))
					steepest = std::max(steepest, std::fabs(sample - previous));
				previous = sample;
			}
		}
		EXPECT_LT(steepest, 0.06f);
	}
}

TEST(OpusStreamDecoder, FecDataIsFoundOnlyWhereTheEncoderPutIt)
{
	const std::vector<Packet> with_fec = encode_tone(true), without_fec = encode_tone(false);
	// The encoder carries FEC data while it deems the sound active, which for a steady tone lasts
	// some 30 packets; the first packet has nothing before it to carry.
	EXPECT_FALSE(opus_packet_has_fec(with_fec[0].data(), with_fec[0].size()));
	for (size_t n = 1; n < 26; ++n)
		EXPECT_TRUE(opus_packet_has_fec(with_fec[n].data(), with_fec[n].size())) << "packet " << n;
	for (const Packet &packet : without_fec)
		EXPECT_FALSE(opus_packet_has_fec(packet.data(), packet.size()));
	// Nothing to read in a packet cut to its first byte, or in none.
	EXPECT_FALSE(opus_packet_has_fec(with_fec[5].data(), 1));
	EXPECT_FALSE(opus_packet_has_fec(nullptr, 0));
}

} // namespace
