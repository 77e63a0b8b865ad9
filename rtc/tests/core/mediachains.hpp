// The handler chains an application puts on its H.264 and Opus tracks, and test media for them.
#pragma once

#include <rtc/h264rtpdepacketizer.hpp>
#include <rtc/h264rtppacketizer.hpp>
#include <rtc/rtcpnackresponder.hpp>
#include <rtc/rtcpreceivingsession.hpp>
#include <rtc/rtcpsrreporter.hpp>
#include <rtc/rtpdepacketizer.hpp>
#include <rtc/rtppacketizer.hpp>
#include <rtc/track.hpp>

#include <memory>
#include <vector>

namespace coretest {

// Packetizer, sender reports, NACK responder, depacketizer and receiving session on `track`;
// returns the packetizer's configuration.
std::shared_ptr<rtc::RtpPacketizationConfig> attachVideoChain(const std::shared_ptr<rtc::Track> &track, uint32_t ssrc,
							      uint8_t payloadType = 102);
std::shared_ptr<rtc::RtpPacketizationConfig> attachAudioChain(const std::shared_ptr<rtc::Track> &track, uint32_t ssrc,
							      uint8_t payloadType = 111);

// An Annex B access unit: SPS, PPS and a slice of `sliceSize` bytes for key frames, one slice
// otherwise; start codes alternate between 3 and 4 bytes.
rtc::binary accessUnit(int index, bool keyFrame, size_t sliceSize);

// The same access unit with every start code written with 4 bytes, as a receiver delivers it.
rtc::binary withLongStartCodes(const rtc::binary &annexB);

} // namespace coretest
