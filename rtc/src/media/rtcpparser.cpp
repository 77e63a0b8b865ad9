#include "media/rtcpparser.hpp"

#include "media/bytes.hpp"

namespace rtc::impl {

namespace {

constexpr size_t ReportBlockSize = 24;

RtcpReportBlock readReportBlock(const byte *p)
{
	RtcpReportBlock block;
	block.ssrc = readU32(p);
	block.fractionLost = u8(p[4]);
	// 24-bit two's complement (RFC 3550 6.4.1).
	uint32_t lost = readU32(p + 4) & 0xFFFFFF;
	block.cumulativeLost = (lost & 0x800000) ? int32_t(lost) - 0x1000000 : int32_t(lost);
	block.highestSeqNumber = readU32(p + 8);
	block.jitter = readU32(p + 12);
	block.lastSenderReport = readU32(p + 16);
	block.delaySinceLastSenderReport = readU32(p + 20);
	return block;
}

bool readReportBlocks(const byte *p, size_t size, size_t count, RtcpContent &content)
{
	if (count * ReportBlockSize > size)
		return false;
	for (size_t i = 0; i < count; ++i) {
		content.reportBlocks.push_back(readReportBlock(p + i * ReportBlockSize));
		content.ssrcs.push_back(content.reportBlocks.back().ssrc);
	}
	return true;
}

bool readNack(const byte *p, size_t size, RtcpContent &content)
{
	if (size < 8)
		return false;
	RtcpNack nack;
	nack.senderSsrc = readU32(p);
	nack.mediaSsrc = readU32(p + 4);
	for (size_t pos = 8; pos + 4 <= size; pos += 4) {
		const uint16_t pid = readU16(p + pos);
		const uint16_t blp = readU16(p + pos + 2);
		nack.lost.push_back(pid);
		for (int bit = 0; bit < 16; ++bit)
			if (blp & (1 << bit))
				nack.lost.push_back(uint16_t(pid + bit + 1));
	}
	content.nacks.push_back(std::move(nack));
	return true;
}

bool isFormat(uint8_t count, RtcpFeedbackFormat format)
{
	return count == uint8_t(format);
}

// One packet of the compound: `p` after the 4-byte common header, `size` its body length.
bool readPacket(RtcpType type, uint8_t count, const byte *p, size_t size, RtcpContent &content)
{
	if (size >= 4)
		content.ssrcs.push_back(readU32(p));
	const bool feedback = type == RtcpType::TransportFeedback || type == RtcpType::PayloadFeedback;
	if (feedback && size >= 8)
		content.ssrcs.push_back(readU32(p + 4));

	switch (type) {
	case RtcpType::SenderReport: {
		if (size < 24)
			return false;
		RtcpSenderInfo info;
		info.ssrc = readU32(p);
		info.ntpTimestamp = (uint64_t(readU32(p + 4)) << 32) | readU32(p + 8);
		info.rtpTimestamp = readU32(p + 12);
		info.packetCount = readU32(p + 16);
		info.octetCount = readU32(p + 20);
		content.senderReports.push_back(info);
		return readReportBlocks(p + 24, size - 24, count, content);
	}
	case RtcpType::ReceiverReport:
		return size >= 4 && readReportBlocks(p + 4, size - 4, count, content);
	case RtcpType::TransportFeedback:
		if (isFormat(count, RtcpFeedbackFormat::TransportWideFeedback)) {
			// Parsed whole, header included; a malformed one is dropped with what follows it.
			auto feedback = TransportFeedback::Parse(p - 4, size + 4);
			if (!feedback)
				return false;
			content.transportFeedbacks.push_back(std::move(*feedback));
			return true;
		}
		return !isFormat(count, RtcpFeedbackFormat::GenericNack) || readNack(p, size, content);
	case RtcpType::PayloadFeedback:
		if (isFormat(count, RtcpFeedbackFormat::PictureLossIndication)) {
			if (size < 8)
				return false;
			content.plis.push_back({readU32(p), readU32(p + 4)});
		}
		return true;
	default:
		return true; // SDES, BYE, APP and others are not acted on
	}
}

} // namespace

RtcpContent RtcpParser::Parse(const byte *data, size_t size)
{
	RtcpContent content;
	size_t pos = 0;
	while (pos < size) {
		if (size - pos < 4 || !isVersion2(data + pos)) {
			content.wellFormed = false;
			break;
		}
		const uint8_t count = u8(data[pos]) & 0x1F;
		const auto type = RtcpType(u8(data[pos + 1]));
		const size_t length = 4 * (size_t(readU16(data + pos + 2)) + 1);
		if (length > size - pos || !readPacket(type, count, data + pos + 4, length - 4, content)) {
			content.wellFormed = false;
			break;
		}
		pos += length;
	}
	return content;
}

} // namespace rtc::impl
