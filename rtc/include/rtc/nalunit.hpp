// H.264 NAL units (ITU-T H.264 7.3.1) and how they are delimited inside an access unit.
#pragma once

#include "common.hpp"

namespace rtc {

struct RTC_CPP_EXPORT NalUnit : binary {
	enum class Separator : uint8_t {
		Length = 0,             // 4-byte big-endian length before each NAL unit
		LongStartSequence = 1,  // 00 00 00 01
		ShortStartSequence = 2, // 00 00 01
		StartSequence = 3,      // either start code
	};

	NalUnit() = default;
	explicit NalUnit(binary data) : binary(std::move(data)) {}

	bool forbiddenBit() const;
	uint8_t nri() const;
	uint8_t unitType() const;
};

} // namespace rtc
