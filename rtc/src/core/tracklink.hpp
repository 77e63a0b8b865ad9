// What a track needs from the connection that owns it: a way to put one RTP or RTCP packet on
// the wire (a copy of it is encrypted and sent on the bundled transport, now or paced; the
// packet itself is left as it is).
#pragma once

#include "media/pacer.hpp"
#include "rtc/message.hpp"

namespace rtc::impl {

class TrackLink {
public:
	virtual ~TrackLink() = default;
	// `payloadType`, when set, replaces the RTP payload type on the wire; `kind` tells the pacer
	// whether an RTP packet may wait (video) or not (audio).
	virtual bool sendMedia(const Message &packet, optional<uint8_t> payloadType, Pacer::Kind kind) = 0;
};

} // namespace rtc::impl
