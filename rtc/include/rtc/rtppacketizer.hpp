// Head of an outgoing chain: turns each frame into RTP packets.
//
// Contract with Track: Track wraps a frame in a Message with frameInfo set and runs the outgoing
// chain; every message left in the vector afterwards is one complete plain RTP or RTCP packet that
// Track encrypts and sends, telling RTP from RTCP by their bytes (RFC 5761 4). Track encrypts a
// copy and leaves the packets themselves untouched, so a handler may keep them (the NACK responder
// does). RTCP that a handler sends on its own (reports, PLI, NACK, retransmissions) goes through
// the `send` callback.
#pragma once

#include "mediahandler.hpp"
#include "rtppacketizationconfig.hpp"

#include <mutex>

namespace rtc {

class RTC_CPP_EXPORT RtpPacketizer : public MediaHandler {
public:
	explicit RtpPacketizer(shared_ptr<RtpPacketizationConfig> rtpConfig);

	// Frames (messages with frameInfo) become packets; anything else passes unchanged.
	void outgoing(message_vector &messages, const message_callback &send) override;

	const shared_ptr<RtpPacketizationConfig> rtpConfig;

protected:
	// RTP payloads of one frame, in order. The default sends the frame as one payload.
	virtual std::vector<binary> fragment(binary frame);
	// Whether packet `index` of `count` of a frame carries the marker bit (default: the last).
	virtual bool isMarked(size_t index, size_t count) const;

	// One RTP packet with the next sequence number and the configuration's current timestamp.
	message_ptr packetize(const binary &payload, bool marker);

	// Appends the RTP packets of one frame. The default packetizes what fragment() returns; a
	// packetizer that can write its payloads straight into the packets overrides it.
	virtual void packetizeFrame(binary frame, message_vector &packets);
	// A packet with its RTP header written (as packetize() does) and room for `payloadSize` bytes
	// of payload after it.
	message_ptr makePacket(size_t payloadSize, bool marker);

private:
	uint32_t frameTimestamp(const FrameInfo &info) const;

	// Frames of one track may be sent from several threads; packets must not interleave.
	std::mutex mMutex;
};

// Opus and other audio: one frame per packet, each one marked (RFC 7587 4.1).
template <uint32_t DEFAULT_CLOCK_RATE> class RTC_CPP_EXPORT AudioRtpPacketizer final : public RtpPacketizer {
public:
	inline static const uint32_t DefaultClockRate = DEFAULT_CLOCK_RATE;

	explicit AudioRtpPacketizer(shared_ptr<RtpPacketizationConfig> rtpConfig) : RtpPacketizer(std::move(rtpConfig))
	{
	}

protected:
	bool isMarked(size_t, size_t) const override { return true; }
};

using OpusRtpPacketizer = AudioRtpPacketizer<48000>;

} // namespace rtc
