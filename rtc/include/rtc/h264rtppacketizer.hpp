// H.264 over RTP (RFC 6184), packetization mode 1: a NAL unit that fits goes alone in a packet
// (5.6), a larger one is cut into FU-A fragments (5.8). The last packet of a frame is marked.
#pragma once

#include "nalunit.hpp"
#include "rtppacketizer.hpp"

namespace rtc {

class RTC_CPP_EXPORT H264RtpPacketizer final : public RtpPacketizer {
public:
	using Separator = NalUnit::Separator;

	// 1280-byte MTU less IPv6, UDP and RTP headers.
	inline static const size_t DefaultMaxFragmentSize = 1220;

	H264RtpPacketizer(Separator separator, shared_ptr<RtpPacketizationConfig> rtpConfig,
			  size_t maxFragmentSize = DefaultMaxFragmentSize);

protected:
	std::vector<binary> fragment(binary frame) override;
	// The same packets as fragment() gives, each NAL unit or piece copied once, into its packet.
	void packetizeFrame(binary frame, message_vector &packets) override;

private:
	const Separator mSeparator;
	const size_t mMaxFragmentSize;
};

} // namespace rtc
