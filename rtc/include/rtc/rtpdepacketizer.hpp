// Receiving side: turns RTP packets into frames for Track's onFrame.
//
// Contract with Track: each decrypted RTP or RTCP packet arrives as a one-message vector in the
// incoming chain; messages left afterwards that carry frameInfo are frames. Messages that are not
// RTP (RTCP, frames made further down the chain) pass through untouched.
#pragma once

#include "mediahandler.hpp"
#include "rtp.hpp"

namespace rtc {

class RTC_CPP_EXPORT RtpDepacketizer : public MediaHandler {
public:
	// With a clock rate, frames carry timestampSeconds = RTP timestamp / clock rate.
	explicit RtpDepacketizer(uint32_t clockRate = 0);

	void incoming(message_vector &messages, const message_callback &send) override;

protected:
	// Turns one well-formed RTP packet into the frames it completes. The default makes its payload
	// one frame.
	virtual void depacketize(message_ptr packet, const RtpHeader &header, message_vector &frames);

	message_ptr makeFrame(binary data, uint32_t timestamp, uint8_t payloadType) const;

private:
	const uint32_t mClockRate;
};

// Opus and other audio: one packet is one frame (RFC 7587 4.2).
template <uint32_t DEFAULT_CLOCK_RATE> class RTC_CPP_EXPORT AudioRtpDepacketizer final : public RtpDepacketizer {
public:
	inline static const uint32_t DefaultClockRate = DEFAULT_CLOCK_RATE;

	AudioRtpDepacketizer() : RtpDepacketizer(DEFAULT_CLOCK_RATE) {}
};

using OpusRtpDepacketizer = AudioRtpDepacketizer<48000>;

} // namespace rtc
