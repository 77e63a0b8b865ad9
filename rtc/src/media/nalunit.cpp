#include "rtc/nalunit.hpp"

namespace rtc {

bool NalUnit::forbiddenBit() const
{
	return !empty() && (std::to_integer<uint8_t>(front()) & 0x80);
}

uint8_t NalUnit::nri() const
{
	return empty() ? 0 : (std::to_integer<uint8_t>(front()) >> 5) & 0x03;
}

uint8_t NalUnit::unitType() const
{
	return empty() ? 0 : std::to_integer<uint8_t>(front()) & 0x1F;
}

} // namespace rtc
