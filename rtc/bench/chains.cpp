#include "chains.hpp"

namespace bench {

std::shared_ptr<rtc::MediaHandler> makeSendChain(Kind kind, uint32_t ssrc)
{
	const bool video = kind == Kind::Video;
	auto config = std::make_shared<rtc::RtpPacketizationConfig>(ssrc, video ? "bench-video" : "bench-audio",
								    video ? VideoPayloadType : AudioPayloadType,
								    video ? 90000 : 48000);
	std::shared_ptr<rtc::MediaHandler> head;
	if (video)
		head = std::make_shared<rtc::H264RtpPacketizer>(rtc::NalUnit::Separator::StartSequence, config);
	else
		head = std::make_shared<rtc::AudioRtpPacketizer<48000>>(config);
	head->addToChain(std::make_shared<rtc::RtcpSrReporter>(config));
	head->addToChain(std::make_shared<rtc::RtcpNackResponder>(512));
	return head;
}

std::shared_ptr<rtc::MediaHandler> makeReceiveChain(Kind kind)
{
	std::shared_ptr<rtc::MediaHandler> head;
	if (kind == Kind::Video)
		head = std::make_shared<rtc::H264RtpDepacketizer>(rtc::NalUnit::Separator::StartSequence);
	else
		head = std::make_shared<rtc::AudioRtpDepacketizer<48000>>();
	head->addToChain(std::make_shared<rtc::RtcpReceivingSession>());
	return head;
}

} // namespace bench
