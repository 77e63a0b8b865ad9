#include "media/rtcpbuilder.hpp"

#include "media/bytes.hpp"

#include <algorithm>

namespace rtc::impl {

namespace {

// Appends a packet's common header; the length field is filled in by finish().
size_t begin(binary &out, uint8_t count, RtcpType type)
{
	const size_t start = out.size();
	out.insert(out.end(), {byte(0x80 | (count & 0x1F)), byte(type), byte(0), byte(0)});
	return start;
}

void finish(binary &out, size_t start)
{
	while ((out.size() - start) % 4)
		out.push_back(byte(0));
	writeU16(out.data() + start + 2, uint16_t((out.size() - start) / 4 - 1));
}

void append32(binary &out, uint32_t value)
{
	byte bytes[4];
	writeU32(bytes, value);
	out.insert(out.end(), bytes, bytes + 4);
}

void appendBlock(binary &out, const RtcpReportBlock &block)
{
	append32(out, block.ssrc);
	const int32_t lost = std::clamp(block.cumulativeLost, -0x800000, 0x7FFFFF);
	append32(out, (uint32_t(block.fractionLost) << 24) | (uint32_t(lost) & 0xFFFFFF));
	append32(out, block.highestSeqNumber);
	append32(out, block.jitter);
	append32(out, block.lastSenderReport);
	append32(out, block.delaySinceLastSenderReport);
}

} // namespace

binary RtcpBuilder::SenderReport(const RtcpSenderInfo &info, const string &cname)
{
	binary out;
	size_t start = begin(out, 0, RtcpType::SenderReport);
	append32(out, info.ssrc);
	append32(out, uint32_t(info.ntpTimestamp >> 32));
	append32(out, uint32_t(info.ntpTimestamp));
	append32(out, info.rtpTimestamp);
	append32(out, info.packetCount);
	append32(out, info.octetCount);
	finish(out, start);

	start = begin(out, 1, RtcpType::SourceDescription);
	append32(out, info.ssrc);
	const size_t nameSize = std::min<size_t>(cname.size(), 255);
	out.push_back(byte(1)); // CNAME
	out.push_back(byte(nameSize));
	for (size_t i = 0; i < nameSize; ++i)
		out.push_back(byte(cname[i]));
	// The item list ends with a null octet and pads to 32 bits (RFC 3550 6.5).
	out.push_back(byte(0));
	finish(out, start);
	return out;
}

binary RtcpBuilder::ReceiverReport(uint32_t senderSsrc, const std::vector<RtcpReportBlock> &blocks)
{
	binary out;
	const size_t count = std::min<size_t>(blocks.size(), 31);
	const size_t start = begin(out, uint8_t(count), RtcpType::ReceiverReport);
	append32(out, senderSsrc);
	for (size_t i = 0; i < count; ++i)
		appendBlock(out, blocks[i]);
	finish(out, start);
	return out;
}

binary RtcpBuilder::GenericNack(uint32_t senderSsrc, uint32_t mediaSsrc, std::vector<uint16_t> lost)
{
	binary out;
	const size_t start = begin(out, uint8_t(RtcpFeedbackFormat::GenericNack), RtcpType::TransportFeedback);
	append32(out, senderSsrc);
	append32(out, mediaSsrc);
	size_t i = 0;
	while (i < lost.size()) {
		const uint16_t pid = lost[i++];
		uint16_t blp = 0;
		// Following numbers within 16 of the PID ride along in the bitmask.
		while (i < lost.size()) {
			const uint16_t distance = uint16_t(lost[i] - pid);
			if (distance == 0 || distance > 16)
				break;
			blp |= uint16_t(1u << (distance - 1));
			++i;
		}
		byte fci[4];
		writeU16(fci, pid);
		writeU16(fci + 2, blp);
		out.insert(out.end(), fci, fci + 4);
	}
	finish(out, start);
	return out;
}

binary RtcpBuilder::PictureLossIndication(uint32_t senderSsrc, uint32_t mediaSsrc)
{
	binary out;
	const size_t start = begin(out, uint8_t(RtcpFeedbackFormat::PictureLossIndication), RtcpType::PayloadFeedback);
	append32(out, senderSsrc);
	append32(out, mediaSsrc);
	finish(out, start);
	return out;
}

uint64_t RtcpBuilder::NtpTime(std::chrono::system_clock::time_point time)
{
	using namespace std::chrono;
	constexpr uint64_t epochOffset = 2208988800ULL; // 1900-01-01 to 1970-01-01
	const auto since = duration_cast<nanoseconds>(time.time_since_epoch()).count();
	const uint64_t seconds = uint64_t(since / 1000000000) + epochOffset;
	const uint64_t fraction = (uint64_t(since % 1000000000) << 32) / 1000000000;
	return (seconds << 32) | fraction;
}

} // namespace rtc::impl
