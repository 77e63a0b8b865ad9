// Timing of one media frame handed to or received from a track.
#pragma once

#include "common.hpp"

#include <chrono>

namespace rtc {

struct RTC_CPP_EXPORT FrameInfo {
	FrameInfo(uint32_t timestamp) : timestamp(timestamp) {}
	template <typename Period = std::ratio<1>>
	FrameInfo(std::chrono::duration<double, Period> timestamp) : timestampSeconds(timestamp) {}

	uint32_t timestamp = 0;
	uint8_t payloadType = 0;
	optional<std::chrono::duration<double>> timestampSeconds;
};

} // namespace rtc
