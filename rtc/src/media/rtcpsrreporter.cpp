#include "rtc/rtcpsrreporter.hpp"

#include "media/rtcpbuilder.hpp"
#include "rtc/rtp.hpp"

#include <stdexcept>

namespace rtc {

RtcpSrReporter::RtcpSrReporter(shared_ptr<RtpPacketizationConfig> config) : rtpConfig(std::move(config))
{
	if (!rtpConfig)
		throw std::invalid_argument("RTCP sender reporter needs a configuration");
}

void RtcpSrReporter::outgoing(message_vector &messages, const message_callback &)
{
	std::lock_guard<std::mutex> lock(mMutex);
	message_vector result;
	result.reserve(messages.size() + 1);
	for (auto &message : messages) {
		optional<RtpHeader> header;
		if (message && !message->frameInfo && message->type != Message::Control)
			header = RtpHeader::Parse(*message);
		if (header) {
			if (mNeedsToReport || std::chrono::steady_clock::now() - mLastReport >= ReportInterval)
				result.push_back(makeReport(header->timestamp));
			++mPacketCount;
			mPayloadOctets += uint32_t(header->payloadSize);
		}
		result.push_back(std::move(message));
	}
	messages.swap(result);
}

void RtcpSrReporter::setNeedsToReport()
{
	std::lock_guard<std::mutex> lock(mMutex);
	mNeedsToReport = true;
}

uint32_t RtcpSrReporter::lastReportedTimestamp() const
{
	std::lock_guard<std::mutex> lock(mMutex);
	return mLastReportedTimestamp;
}

message_ptr RtcpSrReporter::makeReport(uint32_t rtpTimestamp)
{
	// The packet about to go out belongs to the frame captured now, so its timestamp pairs with
	// the current time. Taken from the packet, not the shared configuration, which another thread
	// may be writing.
	impl::RtcpSenderInfo info;
	info.ssrc = rtpConfig->ssrc;
	info.ntpTimestamp = impl::RtcpBuilder::NtpTime(std::chrono::system_clock::now());
	info.rtpTimestamp = rtpTimestamp;
	info.packetCount = mPacketCount;
	info.octetCount = mPayloadOctets;

	mNeedsToReport = false;
	mLastReport = std::chrono::steady_clock::now();
	mLastReportedTimestamp = info.rtpTimestamp;
	return make_message(impl::RtcpBuilder::SenderReport(info, rtpConfig->cname));
}

} // namespace rtc
