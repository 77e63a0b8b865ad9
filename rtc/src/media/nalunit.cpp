#include "rtc/nalunit.hpp"

#include "media/bytes.hpp"

namespace rtc {

bool NalUnit::forbiddenBit() const
{
	return !empty() && (impl::u8(front()) & 0x80);
}

uint8_t NalUnit::nri() const
{
	return empty() ? 0 : (impl::u8(front()) >> 5) & 0x03;
}

uint8_t NalUnit::unitType() const
{
	return empty() ? 0 : impl::u8(front()) & 0x1F;
}

} // namespace rtc
