// Reads the parts of compound RTCP packets this library acts on: sender and receiver reports
// (RFC 3550 6.4), generic NACK and PLI (RFC 4585 6.2.1, 6.3.1) and transport-wide feedback.
// Any input is safe to hand it.
#pragma once

#include "media/transportfeedback.hpp"
#include "rtc/common.hpp"

namespace rtc::impl {

// RTCP packet types (RFC 3550 12.1, RFC 4585 6.1).
enum class RtcpType : uint8_t {
	SenderReport = 200,
	ReceiverReport = 201,
	SourceDescription = 202,
	Goodbye = 203,
	Application = 204,
	TransportFeedback = 205,
	PayloadFeedback = 206,
};

// Feedback message types, carried in the count field of a feedback packet (RFC 4585 6.2, 6.3).
enum class RtcpFeedbackFormat : uint8_t {
	GenericNack = 1,            // transport layer
	TransportWideFeedback = 15, // transport layer (transport-cc)
	PictureLossIndication = 1,  // payload specific
};

struct RtcpSenderInfo {
	uint32_t ssrc = 0;
	uint64_t ntpTimestamp = 0;
	uint32_t rtpTimestamp = 0;
	uint32_t packetCount = 0;
	uint32_t octetCount = 0;
};

struct RtcpReportBlock {
	uint32_t ssrc = 0;
	uint8_t fractionLost = 0;
	int32_t cumulativeLost = 0;
	uint32_t highestSeqNumber = 0;
	uint32_t jitter = 0;
	uint32_t lastSenderReport = 0;
	uint32_t delaySinceLastSenderReport = 0;
};

struct RtcpNack {
	uint32_t senderSsrc = 0;
	uint32_t mediaSsrc = 0;
	std::vector<uint16_t> lost;
};

struct RtcpPli {
	uint32_t senderSsrc = 0;
	uint32_t mediaSsrc = 0;
};

struct RtcpContent {
	std::vector<RtcpSenderInfo> senderReports;
	std::vector<RtcpReportBlock> reportBlocks;
	std::vector<RtcpNack> nacks;
	std::vector<RtcpPli> plis;
	std::vector<TransportFeedback> transportFeedbacks;
	// Every SSRC the compound names: each packet's sender, the sources of its report blocks and
	// the media source of its feedback. Tells which streams the packet concerns.
	std::vector<uint32_t> ssrcs;
	// False when reading stopped at a malformed packet; what came before it is kept.
	bool wellFormed = true;
};

class RtcpParser {
public:
	static RtcpContent Parse(const byte *data, size_t size);
};

} // namespace rtc::impl
