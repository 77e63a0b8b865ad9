// The handler chains a sending and receiving track carries: packetizer, sender reports and NACK
// responder on the way out; depacketizer and receiving session on the way in.
#pragma once

#include "rtc/h264rtpdepacketizer.hpp"
#include "rtc/h264rtppacketizer.hpp"
#include "rtc/rtcpnackresponder.hpp"
#include "rtc/rtcpreceivingsession.hpp"
#include "rtc/rtcpsrreporter.hpp"

namespace bench {

enum class Kind { Video, Audio };

constexpr int VideoPayloadType = 102;
constexpr int AudioPayloadType = 111;

std::shared_ptr<rtc::MediaHandler> makeSendChain(Kind kind, uint32_t ssrc);
std::shared_ptr<rtc::MediaHandler> makeReceiveChain(Kind kind);

} // namespace bench
