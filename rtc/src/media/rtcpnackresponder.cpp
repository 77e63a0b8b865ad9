#include "rtc/rtcpnackresponder.hpp"

#include "media/rtcpparser.hpp"
#include "rtc/rtp.hpp"

#include <stdexcept>

namespace rtc {

RtcpNackResponder::RtcpNackResponder(size_t maxSize) : mStore(maxSize)
{
	if (maxSize == 0)
		throw std::invalid_argument("NACK responder needs room for at least one packet");
}

void RtcpNackResponder::outgoing(message_vector &messages, const message_callback &)
{
	std::lock_guard<std::mutex> lock(mMutex);
	for (const auto &message : messages) {
		if (!message || message->frameInfo || message->type == Message::Control)
			continue;
		// The packet itself: the track encrypts a copy and leaves the packets it sends untouched.
		if (auto header = RtpHeader::Parse(*message))
			mStore[header->seqNumber % mStore.size()] = {message, header->ssrc, header->seqNumber};
	}
}

void RtcpNackResponder::incoming(message_vector &messages, const message_callback &send)
{
	for (const auto &message : messages) {
		if (!message || message->frameInfo || !IsRtcp(*message))
			continue;
		for (const auto &nack : impl::RtcpParser::Parse(message->data(), message->size()).nacks)
			for (uint16_t seq : nack.lost)
				if (auto packet = find(nack.mediaSsrc, seq); packet && send)
					send(packet);
	}
}

message_ptr RtcpNackResponder::find(uint32_t ssrc, uint16_t seqNumber) const
{
	std::lock_guard<std::mutex> lock(mMutex);
	const auto &stored = mStore[seqNumber % mStore.size()];
	if (!stored.packet || stored.seqNumber != seqNumber || stored.ssrc != ssrc)
		return nullptr;
	return stored.packet;
}

} // namespace rtc
