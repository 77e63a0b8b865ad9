// H.264 access units through packetizer and depacketizer: NAL units come back byte for byte,
// each behind a 4-byte start code, with one RTP timestamp per frame.
#include "mediatesthelpers.hpp"

#include "media/nalunitsplitter.hpp"

#include <gtest/gtest.h>

using namespace mediatest;
using rtc::NalUnit;

namespace {

struct RoundTripCase {
	const char *name;
	NalUnit::Separator separator;
	std::vector<int> codeLengths; // 3, 4 or 0 (length prefix), cycled over the NAL units
	std::vector<size_t> nalSizes;
};

class H264RoundTrip : public testing::TestWithParam<RoundTripCase> {};

TEST_P(H264RoundTrip, NalUnitsComeBackByteExact)
{
	const auto &param = GetParam();
	std::mt19937 random(42);
	auto config = std::make_shared<rtc::RtpPacketizationConfig>(0x1234, "video", 102, 90000);
	rtc::H264RtpPacketizer packetizer(param.separator, config);
	rtc::H264RtpDepacketizer depacketizer;

	for (int frame = 0; frame < 3; ++frame) {
		std::vector<binary> nals;
		for (size_t i = 0; i < param.nalSizes.size(); ++i)
			nals.push_back(makeNal(i == 0 ? 0x67 : 0x65, param.nalSizes[i], random));
		const double seconds = 10.0 + frame / 30.0;
		auto packets = sendFrame(packetizer, joinNals(nals, param.codeLengths), seconds);

		ASSERT_FALSE(packets.empty());
		for (size_t i = 0; i < packets.size(); ++i) {
			auto header = rtc::RtpHeader::Parse(*packets[i]);
			ASSERT_TRUE(header);
			EXPECT_LE(header->payloadSize, 1220u);
			EXPECT_EQ(header->marker, i + 1 == packets.size());
			EXPECT_EQ(header->timestamp, config->startTimestamp + config->secondsToTimestamp(seconds));
			EXPECT_EQ(header->payloadType, 102);
			EXPECT_EQ(header->ssrc, 0x1234u);
		}

		auto frames = receivePackets(depacketizer, packets);
		ASSERT_EQ(frames.size(), 1u);
		EXPECT_EQ(static_cast<binary &>(*frames[0]), withLongStartCodes(nals));
		const auto &info = *frames[0]->frameInfo;
		EXPECT_EQ(info.timestamp, rtc::RtpHeader::Parse(*packets[0])->timestamp);
		EXPECT_EQ(info.payloadType, 102);
		ASSERT_TRUE(info.timestampSeconds);
		EXPECT_DOUBLE_EQ(info.timestampSeconds->count(), info.timestamp / 90000.0);
	}
}

INSTANTIATE_TEST_SUITE_P(
	Separators, H264RoundTrip,
	testing::Values(RoundTripCase{"LongCodesSmallUnits", NalUnit::Separator::StartSequence, {4}, {20, 8, 1000}},
			RoundTripCase{"ShortCodesLargeUnits", NalUnit::Separator::StartSequence, {3}, {30, 5000, 1221}},
			RoundTripCase{"MixedCodes", NalUnit::Separator::StartSequence, {3, 4}, {1220, 1219, 40000, 2}},
			RoundTripCase{"LongOnly", NalUnit::Separator::LongStartSequence, {4}, {100, 3000}},
			RoundTripCase{"ShortOnly", NalUnit::Separator::ShortStartSequence, {3}, {100, 3000}},
			RoundTripCase{"LengthPrefix", NalUnit::Separator::Length, {0}, {17, 2441, 1}},
			RoundTripCase{"KeyFrameSized", NalUnit::Separator::StartSequence, {4}, {25, 5, 250000}}),
	[](const auto &info) { return std::string(info.param.name); });

// Where the splitter finds NAL units between start codes: at the very start, behind extra zero
// bytes, back to back, and short codes that only some separators accept.
TEST(NalUnitSplitter, FindsUnitsBetweenStartCodes)
{
	using Span = std::pair<size_t, size_t>;
	constexpr int A = 0x41, B = 0x42;
	struct Case {
		const char *what;
		NalUnit::Separator separator;
		std::vector<int> bytes;
		std::vector<Span> units; // offset, size
	} cases[] = {
		{"code at the start", NalUnit::Separator::StartSequence, {0, 0, 1, A, B}, {{3, 2}}},
		{"long then short", NalUnit::Separator::StartSequence, {0, 0, 0, 1, A, 0, 0, 1, B}, {{4, 1}, {8, 1}}},
		{"bytes before the first code", NalUnit::Separator::StartSequence, {A, B, 0, 0, 1, A}, {{5, 1}}},
		{"extra zeros end the unit before",
		 NalUnit::Separator::StartSequence,
		 {0, 0, 1, A, 0, 0, 0, 0, 1, B},
		 {{3, 2}, {9, 1}}},
		{"empty unit between codes", NalUnit::Separator::StartSequence, {0, 0, 1, 0, 0, 1, A}, {{6, 1}}},
		{"short code is data when only long count",
		 NalUnit::Separator::LongStartSequence,
		 {0, 0, 0, 1, A, 0, 0, 1, B, 0, 0, 0, 1, A},
		 {{4, 5}, {13, 1}}},
		{"short codes only",
		 NalUnit::Separator::ShortStartSequence,
		 {0, 0, 0, 1, A, 0, 0, 1, B},
		 {{4, 1}, {8, 1}}},
		{"zeros and ones without a code", NalUnit::Separator::StartSequence, {0, 1, 0, 0, 2, 1, 0, 0}, {}},
		{"code with nothing after it", NalUnit::Separator::StartSequence, {0, 0, 1}, {}},
		{"too short for a code", NalUnit::Separator::StartSequence, {0, 0}, {}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		binary data;
		for (int b : c.bytes)
			data.push_back(std::byte(b));
		std::vector<Span> units;
		for (const auto &span : rtc::impl::NalUnitSplitter::Split(data.data(), data.size(), c.separator))
			units.emplace_back(span.offset, span.size);
		EXPECT_EQ(units, c.units);
	}
}

TEST(H264Packetizer, SplitsLargeUnitsIntoFuAFragments)
{
	std::mt19937 random(7);
	auto config = std::make_shared<rtc::RtpPacketizationConfig>(1, "video", 102, 90000);
	rtc::H264RtpPacketizer packetizer(rtc::H264RtpPacketizer::Separator::StartSequence, config, 1220);
	const auto nal = makeNal(0x65, 3000, random); // 2999 body bytes in pieces of 1218
	const uint16_t firstSeq = config->sequenceNumber;
	auto packets = sendFrame(packetizer, joinNals({nal}, {4}), 0);

	ASSERT_EQ(packets.size(), 3u);
	const uint8_t expectedFuHeaders[] = {0x85, 0x05, 0x45};
	for (size_t i = 0; i < packets.size(); ++i) {
		auto header = rtc::RtpHeader::Parse(*packets[i]);
		EXPECT_EQ(header->seqNumber, uint16_t(firstSeq + i));
		const auto *payload = packets[i]->data() + header->payloadOffset;
		EXPECT_EQ(std::to_integer<int>(payload[0]), 0x60 | 28); // NRI kept, type FU-A
		EXPECT_EQ(std::to_integer<int>(payload[1]), expectedFuHeaders[i]);
	}
	EXPECT_EQ(rtc::RtpHeader::Parse(*packets[2])->payloadSize, 2 + 2999 - 2 * 1218u);
}

TEST(H264Packetizer, UsesRawTimestampWithoutSeconds)
{
	auto config = std::make_shared<rtc::RtpPacketizationConfig>(1, "video", 102, 90000);
	rtc::H264RtpPacketizer packetizer(rtc::H264RtpPacketizer::Separator::StartSequence, config);
	binary frame{std::byte(0), std::byte(0), std::byte(1), std::byte(0x41), std::byte(0x9a)};
	auto message = rtc::make_message(frame.begin(), frame.end(), rtc::Message::Binary,
					 std::make_shared<rtc::FrameInfo>(uint32_t(777)));
	rtc::message_vector messages{message};
	packetizer.outgoingChain(messages, nullptr);
	ASSERT_EQ(messages.size(), 1u);
	EXPECT_EQ(rtc::RtpHeader::Parse(*messages[0])->timestamp, 777u);
}

TEST(AudioRoundTrip, EveryPacketMarkedAndOneFramePerPacket)
{
	auto config = std::make_shared<rtc::RtpPacketizationConfig>(99, "audio", 111, 48000);
	rtc::AudioRtpPacketizer<48000> packetizer(config);
	rtc::AudioRtpDepacketizer<48000> depacketizer;
	std::mt19937 random(3);
	for (int i = 0; i < 5; ++i) {
		const auto opus = makeNal(0xfc, 120 + i, random);
		auto packets = sendFrame(packetizer, opus, 1.0 + i * 0.02);
		ASSERT_EQ(packets.size(), 1u);
		auto header = rtc::RtpHeader::Parse(*packets[0]);
		EXPECT_TRUE(header->marker);
		EXPECT_EQ(header->timestamp, config->startTimestamp + 48000u + 960u * i);
		auto frames = receivePackets(depacketizer, packets);
		ASSERT_EQ(frames.size(), 1u);
		EXPECT_EQ(static_cast<binary &>(*frames[0]), opus);
		EXPECT_DOUBLE_EQ(frames[0]->frameInfo->timestampSeconds->count(), header->timestamp / 48000.0);
	}
}

TEST(RtpPacketizationConfig, ConvertsSecondsAndTimestamps)
{
	rtc::RtpPacketizationConfig config(1, "c", 96, 90000);
	EXPECT_EQ(config.secondsToTimestamp(10.0), 900000u);
	EXPECT_DOUBLE_EQ(config.timestampToSeconds(900000), 10.0);
	EXPECT_EQ(rtc::RtpPacketizationConfig::getTimestampFromSeconds(-1.0 / 90000, 90000), 0xFFFFFFFFu);
	EXPECT_DOUBLE_EQ(rtc::RtpPacketizationConfig::getSecondsFromTimestamp(480000, 48000), 10.0);

	// Start values are drawn at random: two configurations almost never agree on both.
	rtc::RtpPacketizationConfig other(1, "c", 96, 90000);
	EXPECT_FALSE(config.startTimestamp == other.startTimestamp && config.sequenceNumber == other.sequenceNumber);
}

} // namespace
