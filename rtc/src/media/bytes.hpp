// Big-endian field access for the RTP and RTCP wire formats, and telling RTP, RTCP, STUN and
// DTLS apart by their first bytes (RFC 3550, RFC 5761, RFC 7983). Callers check sizes first.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rtc::impl {

inline uint8_t u8(std::byte b)
{
	return std::to_integer<uint8_t>(b);
}

inline uint16_t readU16(const std::byte *p)
{
	return uint16_t((std::to_integer<unsigned>(p[0]) << 8) | std::to_integer<unsigned>(p[1]));
}

inline uint32_t readU32(const std::byte *p)
{
	return (uint32_t(readU16(p)) << 16) | readU16(p + 2);
}

inline void writeU16(std::byte *p, uint16_t v)
{
	p[0] = std::byte(v >> 8);
	p[1] = std::byte(v & 0xFF);
}

inline void writeU32(std::byte *p, uint32_t v)
{
	writeU16(p, uint16_t(v >> 16));
	writeU16(p + 2, uint16_t(v & 0xFFFF));
}

// Version 2 in the top bits of the first byte.
inline bool isVersion2(const std::byte *data)
{
	return (u8(data[0]) >> 6) == 2;
}

// Version 2 RTP or RTCP long enough to route, as opposed to STUN (first byte 0-3) or DTLS (20-63).
inline bool isRtpOrRtcp(const std::byte *data, size_t size)
{
	return size >= 8 && isVersion2(data);
}

// RTCP packet types 192-223 occupy what would be RTP payload types 64-95 with the marker set,
// which RFC 5761 4 keeps free.
inline bool isRtcp(const std::byte *data, size_t size)
{
	if (size < 4 || !isVersion2(data))
		return false;
	const uint8_t type = u8(data[1]);
	return type >= 192 && type <= 223;
}

inline uint8_t rtpPayloadType(const std::byte *data)
{
	return u8(data[1]) & 0x7F;
}

inline void setRtpPayloadType(std::byte *data, uint8_t pt)
{
	data[1] = std::byte((u8(data[1]) & 0x80) | (pt & 0x7F));
}

inline uint32_t rtpSsrc(const std::byte *data)
{
	return readU32(data + 8);
}

} // namespace rtc::impl
