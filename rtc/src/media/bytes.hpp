// Big-endian field access for the RTP and RTCP wire formats.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rtc::impl {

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

inline uint8_t u8(std::byte b)
{
	return std::to_integer<uint8_t>(b);
}

} // namespace rtc::impl
