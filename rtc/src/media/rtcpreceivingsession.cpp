#include "rtc/rtcpreceivingsession.hpp"

#include "media/losstracker.hpp"
#include "media/rtcpbuilder.hpp"
#include "media/receptionstatistics.hpp"
#include "rtc/rtp.hpp"

#include <random>

namespace rtc {

namespace {
uint32_t randomSsrc()
{
	std::random_device device;
	return std::uniform_int_distribution<uint32_t>(1, 0xFFFFFFFF)(device);
}
} // namespace

RtcpReceivingSession::RtcpReceivingSession()
    : mSsrc(randomSsrc()), mStatistics(std::make_unique<impl::ReceptionStatistics>()),
      mLoss(std::make_unique<impl::LossTracker>())
{
}

RtcpReceivingSession::~RtcpReceivingSession() = default;

void RtcpReceivingSession::incoming(message_vector &messages, const message_callback &send)
{
	for (const auto &message : messages) {
		if (!message || message->frameInfo)
			continue;
		// The track marks RTCP as control messages; sender reports among them are answered.
		if (IsRtcp(*message)) {
			onRtcp(*message, send);
			continue;
		}
		if (message->type == Message::Control)
			continue;
		auto header = RtpHeader::Parse(*message);
		if (!header)
			continue;

		message_ptr nack, report;
		{
			std::lock_guard<std::mutex> lock(mMutex);
			const auto now = std::chrono::steady_clock::now();
			mStatistics->onPacket(*header, now);
			auto lost = mLoss->onPacket(header->ssrc, header->seqNumber, now);
			if (!lost.empty())
				nack = make_message(
					impl::RtcpBuilder::GenericNack(mSsrc, header->ssrc, std::move(lost)));
			if (now - mLastReport >= ReportInterval)
				report = makeReceiverReportLocked();
		}
		if (send && nack)
			send(nack);
		if (send && report)
			send(report);
	}
}

void RtcpReceivingSession::onRtcp(const Message &message, const message_callback &send)
{
	const auto content = impl::RtcpParser::Parse(message.data(), message.size());
	if (content.senderReports.empty())
		return;
	message_ptr report;
	{
		std::lock_guard<std::mutex> lock(mMutex);
		for (const auto &info : content.senderReports)
			if (!mStatistics->hasStream() || info.ssrc == mStatistics->ssrc())
				mStatistics->onSenderReport(info, std::chrono::steady_clock::now());
		report = makeReceiverReportLocked();
	}
	if (send)
		send(report);
}

message_ptr RtcpReceivingSession::makeReceiverReportLocked()
{
	const auto now = std::chrono::steady_clock::now();
	mLastReport = now;
	std::vector<impl::RtcpReportBlock> blocks;
	if (mStatistics->hasStream())
		blocks.push_back(mStatistics->makeReportBlock(now));
	return make_message(impl::RtcpBuilder::ReceiverReport(mSsrc, blocks));
}

bool RtcpReceivingSession::requestKeyframe(const message_callback &send)
{
	uint32_t mediaSsrc;
	{
		std::lock_guard<std::mutex> lock(mMutex);
		if (!mStatistics->hasStream())
			return false; // no stream to name yet
		mediaSsrc = mStatistics->ssrc();
	}
	if (send)
		send(make_message(impl::RtcpBuilder::PictureLossIndication(mSsrc, mediaSsrc)));
	return true;
}

} // namespace rtc
