// Just enough of RTP/RTCP headers (RFC 3550, RFC 5761) to tell them apart and route them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rtc::impl {

inline uint8_t byteAt(const std::byte *data, size_t i)
{
	return std::to_integer<uint8_t>(data[i]);
}

inline uint32_t read32(const std::byte *data, size_t i)
{
	return uint32_t(byteAt(data, i)) << 24 | uint32_t(byteAt(data, i + 1)) << 16 |
	       uint32_t(byteAt(data, i + 2)) << 8 | uint32_t(byteAt(data, i + 3));
}

inline void write32(std::byte *data, size_t i, uint32_t value)
{
	data[i] = std::byte(value >> 24);
	data[i + 1] = std::byte(value >> 16);
	data[i + 2] = std::byte(value >> 8);
	data[i + 3] = std::byte(value);
}

// Version 2 RTP or RTCP, as opposed to STUN (first byte 0-3) or DTLS (20-63).
inline bool isRtpOrRtcp(const std::byte *data, size_t size)
{
	return size >= 8 && (byteAt(data, 0) & 0xC0) == 0x80;
}

// RTCP packet types 192-223 occupy what would be RTP payload types 64-95 with the marker set.
inline bool isRtcp(const std::byte *data, size_t size)
{
	if (!isRtpOrRtcp(data, size))
		return false;
	uint8_t pt = byteAt(data, 1);
	return pt >= 192 && pt <= 223;
}

inline uint8_t rtpPayloadType(const std::byte *data)
{
	return byteAt(data, 1) & 0x7F;
}

inline void setRtpPayloadType(std::byte *data, uint8_t pt)
{
	data[1] = std::byte((byteAt(data, 1) & 0x80) | (pt & 0x7F));
}

inline uint32_t rtpTimestamp(const std::byte *data)
{
	return read32(data, 4);
}

inline uint32_t rtpSsrc(const std::byte *data)
{
	return read32(data, 8);
}

} // namespace rtc::impl
