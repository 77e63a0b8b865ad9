// RTCP written and answered by the handlers: sender reports, receiver reports, NACK, PLI and
// retransmissions, read back with the library's own RTCP reader.
#include "mediatesthelpers.hpp"

#include "media/rtcpbuilder.hpp"
#include "media/rtcpparser.hpp"
#include "media/transportfeedback.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace mediatest;
using rtc::impl::RtcpParser;

namespace {

// Failures here are recorded with EXPECT, so the content is returned even when the packet was
// malformed. Callers therefore assert the size of a list before they index into it.
rtc::impl::RtcpContent parse(const rtc::message_ptr &message)
{
	EXPECT_TRUE(rtc::IsRtcp(*message));
	auto content = RtcpParser::Parse(message->data(), message->size());
	EXPECT_TRUE(content.wellFormed);
	return content;
}

// Builds a 12-byte header followed by 10 bytes of 0x41. The same arguments give the same bytes,
// which lets the NACK test rebuild a packet and compare it with the resent one.
binary rtpPacket(uint32_t ssrc, uint16_t seq, uint32_t timestamp)
{
	binary packet(12 + 10, std::byte(0x41));
	rtc::RtpHeader header;
	header.ssrc = ssrc;
	header.seqNumber = seq;
	header.timestamp = timestamp;
	header.payloadType = 96;
	header.writeTo(packet.data());
	return packet;
}

TEST(RtcpSrReporter, ReportGoesAheadOfFirstPacketAndCountsTraffic)
{
	auto config = std::make_shared<rtc::RtpPacketizationConfig>(0xABCD, "cam", 111, 48000);
	auto chain = std::make_shared<rtc::AudioRtpPacketizer<48000>>(config);
	auto reporter = std::make_shared<rtc::RtcpSrReporter>(config);
	chain->addToChain(reporter);

	// Time 0.5 s at a clock rate of 48000 is 24000 ticks, the offset from startTimestamp expected
	// in the report below.
	auto first = sendFrame(*chain, binary(100, std::byte(1)), 0.5);
	ASSERT_EQ(first.size(), 2u);
	auto sr = parse(first[0]);
	ASSERT_EQ(sr.senderReports.size(), 1u);
	EXPECT_EQ(sr.senderReports[0].ssrc, 0xABCDu);
	// The report is made before the packet behind it is counted, so the first one says zero.
	EXPECT_EQ(sr.senderReports[0].packetCount, 0u);
	EXPECT_EQ(sr.senderReports[0].rtpTimestamp, config->startTimestamp + 24000u);
	EXPECT_EQ(reporter->lastReportedTimestamp(), config->startTimestamp + 24000u);
	// The compound packet carries the CNAME in an SDES chunk right after the report.
	const std::string cname(reinterpret_cast<const char *>(first[0]->data()) + 28 + 10, 3);
	// The sender report takes 28 bytes (4 header, 4 SSRC, 20 sender info), so byte 29 is the
	// packet type of what follows; 202 is SDES. The CNAME text starts 10 bytes into that packet,
	// after its header (4), SSRC (4), item type (1) and item length (1).
	EXPECT_EQ(std::to_integer<int>((*first[0])[29]), 202);
	EXPECT_EQ(cname, "cam");
	// RTCP lengths are counted in 32-bit words, so the SDES chunk has to be padded after a
	// three-letter name.
	EXPECT_EQ(first[0]->size() % 4, 0u);
	EXPECT_FALSE(rtc::IsRtcp(*first[1]));

	EXPECT_EQ(sendFrame(*chain, binary(50, std::byte(2)), 0.52).size(), 1u); // no report within a second
	// Only 0.04 s has passed since the first report, so without this call the third frame would go
	// out alone.
	reporter->setNeedsToReport();
	auto third = sendFrame(*chain, binary(10, std::byte(3)), 0.54);
	ASSERT_EQ(third.size(), 2u);
	auto report = parse(third[0]);
	ASSERT_EQ(report.senderReports.size(), 1u);
	// The two earlier packets are counted, 100 + 50 = 150 payload octets. The third, which this
	// report precedes, is not.
	EXPECT_EQ(report.senderReports[0].packetCount, 2u);
	EXPECT_EQ(report.senderReports[0].octetCount, 150u);
}

TEST(RtcpNackResponder, ResendsStoredPacketsOnly)
{
	// Keeps 100 packets. The 300 sent start at 65400 and wrap after 136 of them, so the newest is
	// 65699 - 65536 = 163 and the kept range is 64 to 163. That makes newest - 99 the oldest that
	// can still be resent and newest - 100 the first that is gone.
	rtc::RtcpNackResponder responder(100);
	rtc::message_vector packets;
	for (int i = 0; i < 300; ++i)
		packets.push_back(rtc::make_message(rtpPacket(7, uint16_t(65400 + i), 1000)));
	responder.outgoingChain(packets, nullptr);
	ASSERT_EQ(packets.size(), 300u); // outgoing packets pass on unchanged

	const uint16_t newest = uint16_t(65400 + 299);
	struct Case {
		uint32_t ssrc;
		std::vector<uint16_t> lost;
		std::vector<uint16_t> resent;
	} cases[] = {
		{7, {newest, uint16_t(newest - 5)}, {newest, uint16_t(newest - 5)}},
		{7, {uint16_t(newest - 99)}, {uint16_t(newest - 99)}},
		{7, {uint16_t(newest - 100)}, {}}, // no longer kept
		{8, {newest}, {}},                 // another stream's packet
		{7, {uint16_t(newest + 1)}, {}},   // never sent
	};
	for (const auto &c : cases) {
		rtc::message_vector resent;
		// The NACK comes from SSRC 1 and names c.ssrc as the media source; the responder has to
		// match that second one against the stored packets.
		rtc::message_vector incoming{rtc::make_message(rtc::impl::RtcpBuilder::GenericNack(1, c.ssrc, c.lost))};
		responder.incomingChain(incoming, [&](rtc::message_ptr p) { resent.push_back(p); });
		// Stops the test on a mismatch, since the loop below indexes c.resent by the position in
		// resent.
		ASSERT_EQ(resent.size(), c.resent.size());
		for (size_t i = 0; i < resent.size(); ++i) {
			EXPECT_EQ(rtc::RtpHeader::Parse(*resent[i])->seqNumber, c.resent[i]);
			// Compares the whole packet, header and payload, because a retransmission must be byte
			// for byte what was first sent.
			EXPECT_EQ(static_cast<binary &>(*resent[i]), rtpPacket(7, c.resent[i], 1000));
		}
	}
}

TEST(RtcpReceivingSession, AsksForLostPacketsAndAnswersSenderReports)
{
	rtc::RtcpReceivingSession session;
	rtc::message_vector sent;
	// Passes one packet through the session, with its answers landing in sent. The test clears
	// sent between steps so that a size check covers just the latest exchange.
	auto feed = [&](binary packet) { receivePackets(session, {rtc::make_message(std::move(packet))}, &sent); };

	feed(rtpPacket(42, 10, 0));
	sent.clear(); // the first packet may bring a receiver report
	feed(rtpPacket(42, 11, 0));
	feed(rtpPacket(42, 14, 0)); // 12 and 13 lost
	ASSERT_EQ(sent.size(), 1u);
	auto nack = parse(sent[0]);
	ASSERT_EQ(nack.nacks.size(), 1u);
	EXPECT_EQ(nack.nacks[0].mediaSsrc, 42u);
	EXPECT_EQ(nack.nacks[0].lost, (std::vector<uint16_t>{12, 13}));

	sent.clear();
	feed(rtpPacket(42, 12, 0)); // a retransmission fills part of the gap: nothing new to ask for
	EXPECT_TRUE(sent.empty());

	rtc::impl::RtcpSenderInfo info;
	info.ssrc = 42;
	// A report block echoes the middle 32 bits of the 64-bit NTP time. Dropping the top 16 bits
	// (0x0001) and the bottom 16 (0x0000) leaves 0x23456789, which is checked below.
	info.ntpTimestamp = 0x0001234567890000ULL;
	feed(rtc::impl::RtcpBuilder::SenderReport(info, "peer"));
	ASSERT_EQ(sent.size(), 1u);
	auto rr = parse(sent[0]);
	ASSERT_EQ(rr.reportBlocks.size(), 1u);
	EXPECT_EQ(rr.reportBlocks[0].ssrc, 42u);
	// The upper half of this field counts sequence number wraps. None happened, so it equals the
	// plain number 14, and the late arrival of 12 did not lower it.
	EXPECT_EQ(rr.reportBlocks[0].highestSeqNumber, 14u);
	// Packets 10 to 14 make five expected, and four arrived (10, 11, 14 and 12).
	EXPECT_EQ(rr.reportBlocks[0].cumulativeLost, 1); // 13 is still missing
	EXPECT_EQ(rr.reportBlocks[0].lastSenderReport, 0x23456789u);
}

TEST(RtcpReceivingSession, KeyframeRequestSendsPli)
{
	rtc::RtcpReceivingSession session;
	rtc::message_vector sent;
	auto collect = [&](rtc::message_ptr p) { sent.push_back(p); };
	// A PLI must carry the SSRC of the media it is about, which the session learns from received
	// packets. Until then the request is refused.
	EXPECT_FALSE(session.requestKeyframe(collect)); // no stream to name yet

	receivePackets(session, {rtc::make_message(rtpPacket(77, 1, 0))});
	EXPECT_TRUE(session.requestKeyframe(collect));
	ASSERT_EQ(sent.size(), 1u);
	auto pli = parse(sent[0]);
	ASSERT_EQ(pli.plis.size(), 1u);
	EXPECT_EQ(pli.plis[0].mediaSsrc, 77u);
	// A PLI has no body beyond the 4-byte header and the sender and media SSRCs, 4 bytes each.
	EXPECT_EQ(sent[0]->size(), 12u);
}

TEST(RtcpBuilder, NackPacksLossesIntoBitmasks)
{
	// One NACK entry is 4 bytes: a first lost number (PID) and a 16-bit mask for PID + 1 to PID +
	// 16. For {5, 6, 21} the PID is 5, 6 sets bit 0 and 21 sets bit 15; 22 would need bit 16, so
	// it opens a second entry.
	struct Case {
		std::vector<uint16_t> lost;
		size_t fciCount;
	} cases[] = {
		{{5}, 1},
		{{5, 6, 21}, 1},           // 21 is PID + 16, still in the mask
		{{5, 6, 22}, 2},           // one past the mask
		{{65534, 65535, 0, 1}, 1}, // across the wrap
		{{}, 0},
	};
	for (const auto &c : cases) {
		auto packet = rtc::impl::RtcpBuilder::GenericNack(1, 2, c.lost);
		EXPECT_EQ(packet.size(), 12 + 4 * c.fciCount);
		auto content = RtcpParser::Parse(packet.data(), packet.size());
		// Holds for the empty list too: the packet is then 12 bytes and still reads back as one
		// NACK, with nothing lost.
		ASSERT_EQ(content.nacks.size(), 1u);
		EXPECT_EQ(content.nacks[0].lost, c.lost);
	}
}

TEST(RtcpParser, StopsAtMalformedPackets)
{
	auto pli = rtc::impl::RtcpBuilder::PictureLossIndication(1, 2);
	auto rr = rtc::impl::RtcpBuilder::ReceiverReport(3, {});
	// The receiver report without blocks is 8 bytes and the PLI 12. Cutting the last byte leaves
	// the PLI 11 bytes where its length field claims 12, so it must not be counted.
	binary compound = rr;
	compound.insert(compound.end(), pli.begin(), pli.end());

	struct Case {
		binary data;
		bool wellFormed;
		size_t plis;
	} cases[] = {
		{compound, true, 1},
		{binary(compound.begin(), compound.end() - 1), false, 0},                        // cut short
		{binary(compound.begin(), compound.begin() + 2), false, 0},                      // not even a header
		{binary{std::byte(0x40), std::byte(201), std::byte(0), std::byte(0)}, false, 0}, // version 1
		{binary{std::byte(0x81), std::byte(201), std::byte(0), std::byte(1), std::byte(0), std::byte(0),
			std::byte(0), std::byte(0)},
		 false, 0}, // claims a report block it does not hold
	};
	for (const auto &c : cases) {
		auto content = RtcpParser::Parse(c.data.data(), c.data.size());
		EXPECT_EQ(content.wellFormed, c.wellFormed);
		EXPECT_EQ(content.plis.size(), c.plis);
	}
}

// The connection routes RTCP by the SSRCs a compound names; feedback of a format the library does
// not read still names its media source.
TEST(RtcpParser, NamesEverySsrcItConcerns)
{
	using rtc::impl::RtcpBuilder;
	rtc::impl::RtcpSenderInfo sender;
	sender.ssrc = 10;
	rtc::impl::RtcpReportBlock block;
	block.ssrc = 20;
	// Transport-wide feedback from 8 about 9, RTPFB with FMT 3 (TMMBR, not read) from 12 about 13,
	// and a BYE from 11.
	rtc::impl::TransportFeedback feedback;
	feedback.senderSsrc = 8;
	feedback.mediaSsrc = 9;
	// One arrival is needed because feedback that covers no packets is not accepted by the parser.
	feedback.arrivals = {int64_t(0)};
	const binary twcc = feedback.build();
	// The length field of 2 words means 12 bytes in all: header, sender SSRC 12 and media SSRC 13,
	// without any entries after them.
	const binary tmmbr{std::byte(0x83), std::byte(205), std::byte(0), std::byte(2), std::byte(0), std::byte(0),
			   std::byte(0),    std::byte(12),  std::byte(0), std::byte(0), std::byte(0), std::byte(13)};
	const binary bye{std::byte(0x81), std::byte(203), std::byte(0), std::byte(1),
			 std::byte(0),    std::byte(0),   std::byte(0), std::byte(11)};

	struct Case {
		const char *what;
		binary data;
		std::set<uint32_t> ssrcs;
	} cases[] = {
		{"sender report with CNAME", RtcpBuilder::SenderReport(sender, "cname"), {10}},
		{"receiver report", RtcpBuilder::ReceiverReport(3, {block}), {3, 20}},
		{"generic NACK", RtcpBuilder::GenericNack(1, 2, {7}), {1, 2}},
		{"PLI", RtcpBuilder::PictureLossIndication(5, 6), {5, 6}},
		{"transport feedback", twcc, {8, 9}},
		{"other feedback", tmmbr, {12, 13}},
		{"goodbye", bye, {11}},
	};
	binary compound;
	std::set<uint32_t> all;
	// Each packet is checked alone and also appended to one compound, which must name the union of
	// all the SSRCs. Comparing sets leaves order and repeats out of the check.
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		auto content = RtcpParser::Parse(c.data.data(), c.data.size());
		EXPECT_TRUE(content.wellFormed);
		EXPECT_EQ(std::set<uint32_t>(content.ssrcs.begin(), content.ssrcs.end()), c.ssrcs);
		compound.insert(compound.end(), c.data.begin(), c.data.end());
		all.insert(c.ssrcs.begin(), c.ssrcs.end());
	}
	auto content = RtcpParser::Parse(compound.data(), compound.size());
	EXPECT_EQ(std::set<uint32_t>(content.ssrcs.begin(), content.ssrcs.end()), all);
}

} // namespace
