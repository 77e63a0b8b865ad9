// RTCP transport feedback (RTPFB FMT 15, draft-holmer-rmcat-transport-wide-cc-extensions-01): for a
// run of transport-wide sequence numbers, which packets arrived and when. Chromium sends and
// expects it when both sides negotiated "transport-cc". Any input is safe to hand Parse.
#pragma once

#include "rtc/common.hpp"

namespace rtc::impl {

struct TransportFeedback {
	static constexpr uint8_t Format = 15;
	// Reference time unit, and receive delta unit.
	static constexpr int64_t ReferenceUnitMicros = 64000;
	static constexpr int64_t DeltaUnitMicros = 250;
	// The reference time field wraps after 2^24 units (about 12 days).
	static constexpr int64_t ReferenceWrapMicros = ReferenceUnitMicros << 24;

	uint32_t senderSsrc = 0;
	uint32_t mediaSsrc = 0;
	uint16_t baseSequence = 0;
	uint32_t referenceTime = 0; // 24 bits, in ReferenceUnitMicros
	uint8_t feedbackCount = 0;
	// One entry per sequence number from baseSequence on: the arrival time in microseconds on the
	// receiver's clock, counted from reference time zero (so it wraps with the reference), or
	// nullopt when the packet has not arrived.
	std::vector<optional<int64_t>> arrivals;

	// A whole RTCP packet (common header included) of type 205, format 15; nullopt when it is
	// not one or is malformed in any way (the caller drops it).
	static optional<TransportFeedback> Parse(const byte *data, size_t size);

	// The packet for this feedback. Arrivals are rounded to DeltaUnitMicros; one that cannot be
	// told relative to the arrival before it (more than 8 s apart) is reported as not arrived.
	// An empty list gives an empty result.
	binary build() const;
};

} // namespace rtc::impl
