// Transport-wide congestion control on the wire: the sequence number header extension, transport
// feedback built and parsed (well-formed and malformed), and the receiver's feedback recorder.
#include "media/bytes.hpp"
#include "media/rtcpbuilder.hpp"
#include "media/rtcpparser.hpp"
#include "media/transportfeedback.hpp"
#include "media/transportfeedbackrecorder.hpp"
#include "media/transportsequence.hpp"
#include "rtc/rtp.hpp"

#include <gtest/gtest.h>

#include <functional>

using rtc::binary;
using rtc::optional;
using rtc::impl::RtcpParser;
using rtc::impl::TransportFeedback;
using rtc::impl::TransportFeedbackRecorder;
using rtc::impl::TransportSequence;

namespace {

// Takes plain ints because std::byte has no implicit conversion from them; values are expected to
// be 0 to 255.
binary bytes(std::initializer_list<int> values)
{
	binary out;
	for (int v : values)
		out.push_back(std::byte(v));
	return out;
}

// An RTP packet with 10 payload bytes 0x55, and the extension words and CSRCs asked for.
binary rtpPacket(const binary &extension = {}, int csrcs = 0, int padding = 0)
{
	binary packet(12);
	rtc::RtpHeader header;
	header.payloadType = 102;
	header.seqNumber = 7;
	header.ssrc = 0x01020304;
	header.writeTo(packet.data());
	// Set after writeTo, which fills in the header, so that the flags are not overwritten. The low
	// four bits hold the CSRC count, 0x10 marks an extension and 0x20 marks padding: two CSRCs
	// with padding give 0x80 | 2 | 0x20 = 0xA2.
	packet[0] = std::byte(0x80 | csrcs | (extension.empty() ? 0 : 0x10) | (padding ? 0x20 : 0));
	for (int i = 0; i < csrcs; ++i)
		packet.insert(packet.end(), {std::byte(0), std::byte(0), std::byte(0), std::byte(i + 1)});
	// The caller's bytes already include the four-byte extension head, that is, the profile and
	// the length in words.
	packet.insert(packet.end(), extension.begin(), extension.end());
	packet.insert(packet.end(), 10, std::byte(0x55));
	// The last padding byte holds the padding length and counts itself, so a padding of 4 is three
	// zeros and then a 4.
	if (padding) {
		packet.insert(packet.end(), size_t(padding - 1), std::byte(0));
		packet.push_back(std::byte(padding));
	}
	return packet;
}

// One input packet for Add, with the number of bytes it should grow by.
struct SequenceCase {
	const char *name;
	binary packet;
	size_t growth;                   // 0: refused
	optional<uint16_t> otherElement; // a one-byte element of id 5 that must survive
};

TEST(TransportSequence, AddsToEveryKindOfRtpPacketAndReadsBack)
{
	// A packet without an extension grows by 8: a 4-byte extension head and one word for the
	// element. Where a known extension exists the head is reused, so it grows by 4. In the
	// one-byte case 0x51 means id 5 with two data bytes, 0xAB and 0xCD.
	const SequenceCase cases[] = {
		{"plain packet", rtpPacket(), 8, rtc::nullopt},
		{"with CSRCs and padding", rtpPacket({}, 2, 4), 8, rtc::nullopt},
		{"one-byte extension present", rtpPacket(bytes({0xBE, 0xDE, 0, 1, 0x51, 0xAB, 0xCD, 0})), 4, 0xABCD},
		{"two-byte extension present", rtpPacket(bytes({0x10, 0x00, 0, 1, 5, 2, 0xAB, 0xCD})), 4, rtc::nullopt},
		{"unknown extension profile", rtpPacket(bytes({0x12, 0x34, 0, 1, 1, 2, 3, 4})), 0, rtc::nullopt},
		{"extension longer than packet", rtpPacket(bytes({0xBE, 0xDE, 0, 9, 0x51, 0xAB, 0xCD, 0})), 0,
		 rtc::nullopt},
		{"RTCP", rtc::impl::RtcpBuilder::PictureLossIndication(1, 2), 0, rtc::nullopt},
		{"too short", bytes({0x80, 102, 0, 1}), 0, rtc::nullopt},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		binary buffer = c.packet;
		// Add works in place, so the buffer needs spare room behind the packet; the packet's own
		// size is passed separately from the capacity.
		buffer.resize(c.packet.size() + TransportSequence::MaxGrowth);
		const size_t size = TransportSequence::Add(buffer.data(), c.packet.size(), buffer.size(), 3, 0xFEDC);
		if (c.growth == 0) {
			EXPECT_EQ(size, 0u);
			EXPECT_TRUE(std::equal(c.packet.begin(), c.packet.end(), buffer.begin())); // untouched
			continue;
		}
		ASSERT_EQ(size, c.packet.size() + c.growth);
		EXPECT_EQ(TransportSequence::Read(buffer.data(), size, 3), 0xFEDC);
		// Id 4 was not added and is in none of the packets, so a reader must not mistake another
		// element for it.
		EXPECT_EQ(TransportSequence::Read(buffer.data(), size, 4), rtc::nullopt);
		if (c.otherElement)
			EXPECT_EQ(TransportSequence::Read(buffer.data(), size, 5), c.otherElement);
		// Header fields and payload come through unchanged.
		auto before = rtc::RtpHeader::Parse(c.packet);
		auto after = rtc::RtpHeader::Parse(buffer.data(), size);
		ASSERT_TRUE(before && after);
		EXPECT_EQ(after->seqNumber, before->seqNumber);
		EXPECT_EQ(after->ssrc, before->ssrc);
		EXPECT_EQ(after->payloadSize, before->payloadSize);
		// The payload starts later by the growth, so it is looked up through the newly parsed
		// offset.
		EXPECT_EQ(std::to_integer<int>(buffer[after->payloadOffset]), 0x55);
	}
}

TEST(TransportSequence, RefusesWithoutRoomOrWithABadId)
{
	binary packet = rtpPacket();
	const size_t size = packet.size();
	// A plain packet needs 8 more bytes, so 7 is one short.
	packet.resize(size + 7);
	EXPECT_EQ(TransportSequence::Add(packet.data(), size, packet.size(), 3, 1), 0u);
	// Now there is room enough, so the two refusals below come from the id alone: 0 is the padding
	// byte and 15 is reserved in the one-byte form.
	packet.resize(size + 8);
	EXPECT_EQ(TransportSequence::Add(packet.data(), size, packet.size(), 0, 1), 0u);
	EXPECT_EQ(TransportSequence::Add(packet.data(), size, packet.size(), 15, 1), 0u);
	// An element that runs past its block, and the reserved id 15 that ends reading.
	auto broken = rtpPacket(bytes({0xBE, 0xDE, 0, 1, 0x3F, 1, 2, 3}));
	EXPECT_EQ(TransportSequence::Read(broken.data(), broken.size(), 3), rtc::nullopt);
	// Here 0xF0 carries id 15. The 0x31 after it would be a valid element of id 3 with value
	// 0x0102, so a reader that went on would return that value.
	auto stopped = rtpPacket(bytes({0xBE, 0xDE, 0, 1, 0xF0, 0x31, 1, 2}));
	EXPECT_EQ(TransportSequence::Read(stopped.data(), stopped.size(), 3), rtc::nullopt);
}

struct RoundTripCase {
	const char *name;
	uint16_t base;
	uint32_t reference;
	// Arrival of each packet after the reference time, in microseconds; -1: lost.
	std::vector<int64_t> offsets;
	// What comes back, when not the offsets rounded to 250 us.
	std::vector<int64_t> expected = {};
};

// Builds a list of count values by calling offset with each index, for rows too long to write out.
std::vector<int64_t> every(size_t count, const std::function<int64_t(size_t)> &offset)
{
	std::vector<int64_t> out;
	for (size_t i = 0; i < count; ++i)
		out.push_back(offset(i));
	return out;
}

TEST(TransportFeedback, BuildsAndParsesBackEveryPattern)
{
	// Deltas are in ticks of 250 us: one byte holds 0 to 255 ticks (63.75 ms) and a signed
	// two-byte delta up to 32767 ticks, about 8.19 s. A jump of 9 s is 36000 ticks and does not
	// fit; the next packet is just as far from the last one reported, so both come back as lost.
	// In the rounding row, rounding each 330 us step by itself would give 39 * 250 = 9750 for the
	// last packet instead of 12750. The 8999 losses in a row exceed the 8191 that one run-length
	// chunk can hold.
	const RoundTripCase cases[] = {
		{"small deltas", 100, 1000, every(30, [](size_t i) { return int64_t(i) * 1000; })},
		{"lost runs and scattered losses", 5, 1,
		 every(60, [](size_t i) { return (i >= 10 && i < 40) || i % 7 == 3 ? -1 : int64_t(i) * 500; })},
		{"long run of one status", 0, 2, every(9000, [](size_t i) { return i == 0 ? 0 : int64_t(-1); })},
		{"large and negative deltas", 65530, 77, {0, 200'000, 150'000, 150'250, 5'000'000, 4'999'750}},
		{"rounding does not add up", 1, 1, every(40, [](size_t i) { return int64_t(i) * 330; }),
		 every(40, [](size_t i) { return (int64_t(i) * 330 + 125) / 250 * 250; })},
		{"a gap over 8 s is reported as lost", 9, 3, {0, 9'000'000, 9'000'250}, {0, -1, -1}},
		{"reference time at the top of its range", 0, 0xFFFFFF, {0, 250}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		TransportFeedback feedback;
		feedback.senderSsrc = 0x11;
		feedback.mediaSsrc = 0x22;
		feedback.baseSequence = c.base;
		feedback.referenceTime = c.reference;
		feedback.feedbackCount = 9;
		// Arrivals are absolute times in microseconds, so the row's offsets are added to the
		// reference time converted to that unit.
		const int64_t zero = int64_t(c.reference) * TransportFeedback::ReferenceUnitMicros;
		for (int64_t offset : c.offsets)
			feedback.arrivals.push_back(offset < 0 ? optional<int64_t>() : zero + offset);

		const binary packet = feedback.build();
		ASSERT_EQ(packet.size() % 4, 0u);
		auto content = RtcpParser::Parse(packet.data(), packet.size());
		EXPECT_TRUE(content.wellFormed);
		ASSERT_EQ(content.transportFeedbacks.size(), 1u);
		const auto &parsed = content.transportFeedbacks[0];
		EXPECT_EQ(parsed.senderSsrc, 0x11u);
		EXPECT_EQ(parsed.mediaSsrc, 0x22u);
		EXPECT_EQ(parsed.baseSequence, c.base);
		EXPECT_EQ(parsed.referenceTime, c.reference);
		EXPECT_EQ(parsed.feedbackCount, 9);
		// An empty expected list means that the offsets are multiples of 250 us and must return
		// exactly.
		const auto &expected = c.expected.empty() ? c.offsets : c.expected;
		ASSERT_EQ(parsed.arrivals.size(), expected.size());
		for (size_t i = 0; i < expected.size(); ++i) {
			SCOPED_TRACE(i);
			if (expected[i] < 0)
				EXPECT_FALSE(parsed.arrivals[i]);
			else
				EXPECT_EQ(parsed.arrivals[i], zero + expected[i]);
		}
	}
}

TEST(TransportFeedback, ReadsOneBitVectorsAndPadding)
{
	// A one-bit status vector chunk (8 received, 6 not), a run-length chunk (2 received), nine
	// deltas of 1 ms and one of 5 ms, and two bytes of padding with the padding bit set.
	const binary packet = bytes({0xAF, 205, 0,    8,    0,    0, 0, 1, 0, 0, 0, 2, 0, 10, 0, 16,   0, 0,
				     1,    4,   0xBF, 0xC0, 0x20, 2, 4, 4, 4, 4, 4, 4, 4, 4,  4, 0x14, 0, 2});
	// The length of 8 words gives 36 bytes: 20 fixed, 4 of chunks, 10 of deltas and 2 of padding.
	// Chunk 0xBFC0 is a one-bit vector with 8 ones and 6 zeros, and 0x2002 is a run of two small
	// deltas. A delta byte of 4 is 4 * 250 us = 1 ms, and 0x14 is 20 ticks or 5 ms.
	auto parsed = TransportFeedback::Parse(packet.data(), packet.size());
	ASSERT_TRUE(parsed);
	EXPECT_EQ(parsed->baseSequence, 10);
	EXPECT_EQ(parsed->referenceTime, 1u);
	EXPECT_EQ(parsed->feedbackCount, 4);
	ASSERT_EQ(parsed->arrivals.size(), 16u);
	const int64_t zero = TransportFeedback::ReferenceUnitMicros;
	for (size_t i = 0; i < 8; ++i)
		EXPECT_EQ(parsed->arrivals[i], zero + int64_t(i + 1) * 1000);
	for (size_t i = 8; i < 14; ++i)
		EXPECT_FALSE(parsed->arrivals[i]);
	// Lost packets have no delta, so the time goes on from the 8 ms of packet 7: 8 + 1 = 9, then 9
	// + 5 = 14.
	EXPECT_EQ(parsed->arrivals[14], zero + 9000);
	EXPECT_EQ(parsed->arrivals[15], zero + 14000);
}

TEST(TransportFeedback, MalformedFeedbackIsDroppedWholeAndStopsTheCompound)
{
	// Base sequence 1, 2 statuses, reference 0, count 0, then chunks and deltas as given.
	auto feedback = [](std::initializer_list<int> rest, int count = 2, int words = -1) {
		binary packet = bytes({0x8F, 205, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 1, 0, count, 0, 0, 0, 0});
		for (int v : rest)
			packet.push_back(std::byte(v));
		// Written last because it depends on the final size: with four bytes in rest the packet is
		// 24 bytes, so the field is 24 / 4 - 1 = 5. A words argument of zero or more replaces it
		// with a wrong length.
		rtc::impl::writeU16(packet.data() + 2, uint16_t(words >= 0 ? words : int(packet.size()) / 4 - 1));
		return packet;
	};
	struct Case {
		const char *name;
		binary packet;
	};
	// In the case with a missing delta, 3 statuses are announced but 0x2002 covers two, so the
	// bytes 4 and 0 are taken as a second chunk and nothing is left for the deltas. 0x4002
	// announces two large deltas, 4 bytes, and 2 are there. The length of 9 words claims 40 bytes,
	// more than the 24-byte packet and the 8-byte report placed after it in the compound below.
	const Case cases[] = {
		{"shorter than the fixed part", bytes({0x8F, 205, 0, 3, 0, 0, 0, 1, 0, 0, 0, 2})},
		{"length beyond the data", feedback({0x20, 2, 4, 4}, 2, 9)},
		{"length inside the fixed part", feedback({0x20, 2, 4, 4}, 2, 2)},
		{"no statuses", feedback({0x20, 2, 4, 4}, 0)},
		{"chunk missing", feedback({}, 2)},
		{"run of the reserved symbol", feedback({0x60, 2, 0, 0})},
		{"run of length zero", feedback({0x20, 0, 4, 4})},
		{"reserved symbol in a two-bit vector", feedback({0xF0, 0, 0, 0})},
		{"receive delta missing", feedback({0x20, 2, 4, 0}, 3)},
		{"large delta cut short", feedback({0x40, 2, 0, 1}, 2)},
		{"padding count zero",
		 [&] {
			 auto p = feedback({0x20, 2, 4, 4});
			 // Turns on the padding bit, so the last byte is read as a padding count. Zero is
			 // invalid because the count includes its own byte.
			 p[0] = std::byte(0xAF);
			 p.back() = std::byte(0);
			 return p;
		 }()},
		{"padding count beyond the body",
		 [&] {
			 auto p = feedback({0x20, 2, 4, 4});
			 p[0] = std::byte(0xAF);
			 // The body after the 20 fixed bytes is just 4 bytes long, so it cannot hold 9 bytes
			 // of padding.
			 p.back() = std::byte(9);
			 return p;
		 }()},
	};
	const binary report = rtc::impl::RtcpBuilder::ReceiverReport(0x99, {});
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_FALSE(TransportFeedback::Parse(c.packet.data(), c.packet.size()));
		// The bad packet sits between two good reports, so the parser meets it after valid content
		// and with more data behind it.
		binary compound = report;
		compound.insert(compound.end(), c.packet.begin(), c.packet.end());
		compound.insert(compound.end(), report.begin(), report.end());
		auto content = RtcpParser::Parse(compound.data(), compound.size());
		EXPECT_FALSE(content.wellFormed);
		EXPECT_TRUE(content.transportFeedbacks.empty());
		ASSERT_FALSE(content.ssrcs.empty());
		EXPECT_EQ(content.ssrcs.front(), 0x99u); // what came before is kept
	}
	// The well-formed base of those cases parses.
	auto good = feedback({0x20, 2, 4, 4});
	EXPECT_TRUE(TransportFeedback::Parse(good.data(), good.size()));
}

// A packet that fails to parse is recorded as a failure and left out, so the result can be shorter
// than the input; callers check its size or use at().
std::vector<TransportFeedback> parseAll(const std::vector<binary> &packets)
{
	std::vector<TransportFeedback> out;
	for (const auto &packet : packets) {
		auto parsed = TransportFeedback::Parse(packet.data(), packet.size());
		EXPECT_TRUE(parsed);
		if (parsed)
			out.push_back(*parsed);
	}
	return out;
}

TEST(TransportFeedbackRecorder, ReportsGapsReorderingAndWrapOnce)
{
	TransportFeedbackRecorder recorder;
	// With no packet recorded there is nothing to report, not even an empty feedback packet.
	EXPECT_TRUE(recorder.take(1).empty());
	const int64_t t0 = 1'000'000'000;
	// 65534, 65535, (0 lost), 2 before 1: the counter wraps and two packets swap.
	recorder.onPacket(65534, t0, 0xAA);
	recorder.onPacket(65535, t0 + 1000, 0xAA);
	recorder.onPacket(2, t0 + 3000, 0xAA);
	recorder.onPacket(1, t0 + 3500, 0xAA);
	auto first = parseAll(recorder.take(7));
	ASSERT_EQ(first.size(), 1u);
	EXPECT_EQ(first[0].senderSsrc, 7u);
	EXPECT_EQ(first[0].mediaSsrc, 0xAAu);
	EXPECT_EQ(first[0].baseSequence, 65534);
	// From 65534 to 2 across the wrap is five numbers: indices 0 and 1 are 65534 and 65535, index
	// 2 is the lost 0, and indices 3 and 4 are packets 1 and 2.
	ASSERT_EQ(first[0].arrivals.size(), 5u);
	EXPECT_TRUE(first[0].arrivals[0] && first[0].arrivals[1] && first[0].arrivals[3] && first[0].arrivals[4]);
	EXPECT_FALSE(first[0].arrivals[2]);
	// Packet 2 arrived at 3000 and packet 1 at 3500, so the later number has the earlier time and
	// its delta is negative.
	EXPECT_EQ(*first[0].arrivals[4] - *first[0].arrivals[3], -500);
	EXPECT_EQ(*first[0].arrivals[1] - *first[0].arrivals[0], 1000);

	// The lost packet comes late: it was reported, so only what is new follows.
	recorder.onPacket(0, t0 + 4000, 0xAA);
	EXPECT_TRUE(recorder.take(7).empty());
	recorder.onPacket(3, t0 + 5000, 0xAA);
	auto second = parseAll(recorder.take(7));
	ASSERT_EQ(second.size(), 1u);
	EXPECT_EQ(second[0].baseSequence, 3);
	EXPECT_EQ(second[0].arrivals.size(), 1u);
	// The count is one byte on the wire, so the expected value is cast to wrap the same way. The
	// empty take in between did not use up a number.
	EXPECT_EQ(second[0].feedbackCount, uint8_t(first[0].feedbackCount + 1));
}

TEST(TransportFeedbackRecorder, SplitsLongStretchesIntoPacketsThatFitTheMtu)
{
	TransportFeedbackRecorder recorder;
	// Three full packets and a remainder of 10, so four packets are expected.
	const size_t count = 3 * TransportFeedbackRecorder::MaxPerFeedback + 10;
	// Steps of 70 ms are 280 ticks, above the 255 that fit in one byte, so the deltas need two
	// bytes and the packets reach about their largest size.
	for (size_t i = 0; i < count; ++i)
		recorder.onPacket(uint16_t(i), 5'000'000 + int64_t(i) * 70'000, 1); // large deltas
	auto packets = recorder.take(1);
	ASSERT_EQ(packets.size(), 4u);
	size_t reported = 0;
	for (const auto &packet : packets) {
		EXPECT_LE(packet.size(), 1200u);
		reported += parseAll({packet}).at(0).arrivals.size();
	}
	// The split must neither drop a packet at a boundary nor report it twice.
	EXPECT_EQ(reported, count);
}

} // namespace
