// Receiver side of RTCP for one incoming stream: answers sender reports with receiver reports
// (RFC 3550 6.4.2) and sends one about once a second besides, asks for lost packets with generic
// NACK (RFC 4585 6.2.1) and for a key frame with PLI (6.3.1).
#pragma once

#include "mediahandler.hpp"

#include <chrono>
#include <mutex>

namespace rtc {

namespace impl {
class ReceptionStatistics;
class LossTracker;
} // namespace impl

class RTC_CPP_EXPORT RtcpReceivingSession : public MediaHandler {
public:
	RtcpReceivingSession();
	~RtcpReceivingSession() override;

	void incoming(message_vector &messages, const message_callback &send) override;
	bool requestKeyframe(const message_callback &send) override;

private:
	void onRtcp(const Message &message, const message_callback &send);
	message_ptr makeReceiverReportLocked();

	inline static const std::chrono::milliseconds ReportInterval{1000};

	// Reports must name a sender; this side sends none on this stream, so it draws its own.
	const uint32_t mSsrc;

	std::mutex mMutex;
	unique_ptr<impl::ReceptionStatistics> mStatistics;
	unique_ptr<impl::LossTracker> mLoss;
	std::chrono::steady_clock::time_point mLastReport;
};

} // namespace rtc
