// State of one outgoing RTP stream shared by the handlers that write it (packetizer, sender
// reports). The start sequence number and timestamp are drawn at random (RFC 3550 5.1) so that
// a stream's packets cannot be guessed from its start.
#pragma once

#include "common.hpp"

namespace rtc {

class RTC_CPP_EXPORT RtpPacketizationConfig {
public:
	RtpPacketizationConfig(uint32_t ssrc, string cname, uint8_t payloadType, uint32_t clockRate,
			       uint8_t videoOrientationId = 0);

	const uint32_t ssrc;
	const string cname;
	const uint8_t payloadType;
	const uint32_t clockRate;
	const uint8_t videoOrientationId;

	// Sequence number of the next packet; timestamp of the frame sent last.
	uint16_t sequenceNumber;
	uint32_t timestamp;
	uint32_t startTimestamp;

	double timestampToSeconds(uint32_t timestamp) const;
	uint32_t secondsToTimestamp(double seconds) const;

	static double getSecondsFromTimestamp(uint32_t timestamp, uint32_t clockRate);
	static uint32_t getTimestampFromSeconds(double seconds, uint32_t clockRate);
};

} // namespace rtc
