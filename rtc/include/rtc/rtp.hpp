// RTP header (RFC 3550 section 5.1) read from and written to the wire, with bounds checks so that
// any input can be handed to it.
#pragma once

#include "common.hpp"

namespace rtc {

// RTP and RTCP share one port (RFC 5761); the second byte tells them apart.
RTC_CPP_EXPORT bool IsRtcp(const byte *data, size_t size);
RTC_CPP_EXPORT bool IsRtcp(const binary &packet);

struct RTC_CPP_EXPORT RtpHeader {
	static constexpr size_t FixedSize = 12;

	bool marker = false;
	uint8_t payloadType = 0;
	uint16_t seqNumber = 0;
	uint32_t timestamp = 0;
	uint32_t ssrc = 0;

	// Where the payload lies in the parsed packet (after CSRCs and extension, before padding).
	size_t payloadOffset = FixedSize;
	size_t payloadSize = 0;

	// Nullopt unless `data` is a well-formed RTP version 2 packet.
	static optional<RtpHeader> Parse(const byte *data, size_t size);
	static optional<RtpHeader> Parse(const binary &packet);

	// Writes the 12-byte fixed header (no CSRC, no extension, no padding).
	void writeTo(byte *out) const;
};

} // namespace rtc
