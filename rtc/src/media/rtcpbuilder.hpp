// Writes the RTCP packets this library sends (RFC 3550 6.4, 6.5; RFC 4585 6.2.1, 6.3.1).
#pragma once

#include "media/rtcpparser.hpp"

#include <chrono>

namespace rtc::impl {

class RtcpBuilder {
public:
	// Sender report followed by an SDES CNAME chunk: a compound packet must carry the CNAME.
	static binary SenderReport(const RtcpSenderInfo &info, const string &cname);
	static binary ReceiverReport(uint32_t senderSsrc, const std::vector<RtcpReportBlock> &blocks);
	// Lost sequence numbers are packed into as few PID/BLP pairs as they allow.
	static binary GenericNack(uint32_t senderSsrc, uint32_t mediaSsrc, std::vector<uint16_t> lost);
	static binary PictureLossIndication(uint32_t senderSsrc, uint32_t mediaSsrc);

	// 64-bit NTP time (seconds since 1900 in 32.32 fixed point) of a system clock instant.
	static uint64_t NtpTime(std::chrono::system_clock::time_point time);
};

} // namespace rtc::impl
