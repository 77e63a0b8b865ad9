#include "rtc/rtpdepacketizer.hpp"

namespace rtc {

RtpDepacketizer::RtpDepacketizer(uint32_t clockRate) : mClockRate(clockRate) {}

void RtpDepacketizer::incoming(message_vector &messages, const message_callback &)
{
	// Most video packets complete no frame: the result is often empty, and costs nothing then.
	message_vector result;
	for (auto &message : messages) {
		if (!message || message->frameInfo || message->type == Message::Control || IsRtcp(*message)) {
			result.push_back(std::move(message));
			continue;
		}
		// Anything else that is not RTP is noise on the media path and goes no further.
		if (auto header = RtpHeader::Parse(*message))
			depacketize(std::move(message), *header, result);
	}
	messages.swap(result);
}

void RtpDepacketizer::depacketize(message_ptr packet, const RtpHeader &header, message_vector &frames)
{
	const auto begin = packet->begin() + header.payloadOffset;
	frames.push_back(makeFrame(binary(begin, begin + header.payloadSize), header.timestamp, header.payloadType));
}

message_ptr RtpDepacketizer::makeFrame(binary data, uint32_t timestamp, uint8_t payloadType) const
{
	auto info = std::make_shared<FrameInfo>(timestamp);
	info->payloadType = payloadType;
	if (mClockRate > 0)
		info->timestampSeconds = std::chrono::duration<double>(double(timestamp) / mClockRate);
	return make_message(std::move(data), Message::Binary, std::move(info));
}

} // namespace rtc
