// RTCP from anywhere: the reader, and the handlers that act on it (NACK responder with stored
// packets, receiving session).
#include "media/rtcpparser.hpp"
#include "rtc/rtcpnackresponder.hpp"
#include "rtc/rtcpreceivingsession.hpp"
#include "rtc/rtp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const auto *bytes = reinterpret_cast<const std::byte *>(data);
	rtc::impl::RtcpParser::Parse(bytes, size);

	static auto responder = [] {
		auto handler = std::make_shared<rtc::RtcpNackResponder>(64);
		rtc::message_vector packets;
		for (uint16_t seq = 0; seq < 64; ++seq) {
			rtc::binary packet(20, std::byte(0));
			rtc::RtpHeader header;
			header.seqNumber = seq;
			header.ssrc = 1;
			header.writeTo(packet.data());
			packets.push_back(rtc::make_message(std::move(packet)));
		}
		handler->outgoing(packets, nullptr);
		return handler;
	}();
	rtc::RtcpReceivingSession session;
	size_t sent = 0;
	const rtc::message_callback count = [&](rtc::message_ptr) { ++sent; };

	rtc::message_vector messages{rtc::make_message(bytes, bytes + size)};
	session.incoming(messages, count);
	responder->incoming(messages, count);
	session.requestKeyframe(count);
	return 0;
}
