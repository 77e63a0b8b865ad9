// Sends RTCP sender reports (RFC 3550 6.4.1) for an outgoing stream: one ahead of the first RTP
// packet, so the receiver can map RTP time to wall-clock time from the start, then about once a
// second. Counts the packets and payload octets it sees go out.
#pragma once

#include "mediahandler.hpp"
#include "rtppacketizationconfig.hpp"

#include <chrono>
#include <mutex>

namespace rtc {

class RTC_CPP_EXPORT RtcpSrReporter final : public MediaHandler {
public:
	explicit RtcpSrReporter(shared_ptr<RtpPacketizationConfig> rtpConfig);

	void outgoing(message_vector &messages, const message_callback &send) override;

	// The next outgoing RTP packet is preceded by a report.
	void setNeedsToReport();
	uint32_t lastReportedTimestamp() const;

	const shared_ptr<RtpPacketizationConfig> rtpConfig;

private:
	message_ptr makeReport(uint32_t rtpTimestamp);

	inline static const std::chrono::milliseconds ReportInterval{1000};

	mutable std::mutex mMutex;
	bool mNeedsToReport = true;
	std::chrono::steady_clock::time_point mLastReport;
	uint32_t mLastReportedTimestamp = 0;
	uint32_t mPacketCount = 0;
	uint32_t mPayloadOctets = 0;
};

} // namespace rtc
