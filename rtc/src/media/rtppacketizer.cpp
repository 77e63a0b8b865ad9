#include "rtc/rtppacketizer.hpp"

#include "rtc/rtp.hpp"

#include <stdexcept>

namespace rtc {

RtpPacketizer::RtpPacketizer(shared_ptr<RtpPacketizationConfig> config) : rtpConfig(std::move(config))
{
	if (!rtpConfig)
		throw std::invalid_argument("RTP packetizer needs a configuration");
}

void RtpPacketizer::outgoing(message_vector &messages, const message_callback &)
{
	std::lock_guard<std::mutex> lock(mMutex);
	message_vector result;
	result.reserve(messages.size());
	for (auto &message : messages) {
		if (!message || !message->frameInfo || message->type == Message::Control) {
			result.push_back(std::move(message));
			continue;
		}
		rtpConfig->timestamp = frameTimestamp(*message->frameInfo);
		packetizeFrame(std::move(static_cast<binary &>(*message)), result);
	}
	messages.swap(result);
}

std::vector<binary> RtpPacketizer::fragment(binary frame)
{
	std::vector<binary> payloads;
	payloads.push_back(std::move(frame));
	return payloads;
}

bool RtpPacketizer::isMarked(size_t index, size_t count) const
{
	return index + 1 == count;
}

void RtpPacketizer::packetizeFrame(binary frame, message_vector &packets)
{
	auto payloads = fragment(std::move(frame));
	for (size_t i = 0; i < payloads.size(); ++i)
		packets.push_back(packetize(payloads[i], isMarked(i, payloads.size())));
}

message_ptr RtpPacketizer::packetize(const binary &payload, bool marker)
{
	auto packet = makePacket(payload.size(), marker);
	std::copy(payload.begin(), payload.end(), packet->begin() + RtpHeader::FixedSize);
	return packet;
}

message_ptr RtpPacketizer::makePacket(size_t payloadSize, bool marker)
{
	RtpHeader header;
	header.marker = marker;
	header.payloadType = rtpConfig->payloadType;
	header.seqNumber = rtpConfig->sequenceNumber++;
	header.timestamp = rtpConfig->timestamp;
	header.ssrc = rtpConfig->ssrc;

	auto packet = make_message(RtpHeader::FixedSize + payloadSize);
	header.writeTo(packet->data());
	return packet;
}

uint32_t RtpPacketizer::frameTimestamp(const FrameInfo &info) const
{
	if (!info.timestampSeconds)
		return info.timestamp;
	return rtpConfig->startTimestamp + rtpConfig->secondsToTimestamp(info.timestampSeconds->count());
}

} // namespace rtc
