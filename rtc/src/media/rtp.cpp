#include "rtc/rtp.hpp"

#include "media/bytes.hpp"

namespace rtc {

using namespace impl;

bool IsRtcp(const byte *data, size_t size)
{
	return isRtcp(data, size);
}

bool IsRtcp(const binary &packet)
{
	return IsRtcp(packet.data(), packet.size());
}

optional<RtpHeader> RtpHeader::Parse(const byte *data, size_t size)
{
	if (size < FixedSize || !isVersion2(data) || isRtcp(data, size))
		return nullopt;

	const uint8_t first = u8(data[0]);
	RtpHeader header;
	header.marker = (u8(data[1]) & 0x80) != 0;
	header.payloadType = rtpPayloadType(data);
	header.seqNumber = readU16(data + 2);
	header.timestamp = readU32(data + 4);
	header.ssrc = rtpSsrc(data);

	size_t offset = FixedSize + 4 * size_t(first & 0x0F);
	if (first & 0x10) {
		if (offset + 4 > size)
			return nullopt;
		offset += 4 + 4 * size_t(readU16(data + offset + 2));
	}
	if (offset > size)
		return nullopt;

	size_t end = size;
	if (first & 0x20) {
		const size_t padding = u8(data[size - 1]);
		if (padding == 0 || offset + padding > size)
			return nullopt;
		end -= padding;
	}
	header.payloadOffset = offset;
	header.payloadSize = end - offset;
	return header;
}

optional<RtpHeader> RtpHeader::Parse(const binary &packet)
{
	return Parse(packet.data(), packet.size());
}

void RtpHeader::writeTo(byte *out) const
{
	out[0] = byte(0x80);
	out[1] = byte((marker ? 0x80 : 0) | (payloadType & 0x7F));
	writeU16(out + 2, seqNumber);
	writeU32(out + 4, timestamp);
	writeU32(out + 8, ssrc);
}

} // namespace rtc
