// What a track needs from the connection that owns it: a way to put one RTP or RTCP packet on
// the wire (it is encrypted and sent on the bundled transport).
#pragma once

#include "rtc/message.hpp"

namespace rtc::impl {

class TrackLink {
public:
	virtual ~TrackLink() = default;
	virtual bool sendMedia(message_ptr packet) = 0;
};

} // namespace rtc::impl
