// Builders of H.264 access units and small drivers for handler chains.
#pragma once

#include "rtc/h264rtpdepacketizer.hpp"
#include "rtc/h264rtppacketizer.hpp"
#include "rtc/rtcpnackresponder.hpp"
#include "rtc/rtcpreceivingsession.hpp"
#include "rtc/rtcpsrreporter.hpp"

#include <random>

namespace mediatest {

using rtc::binary;

// A NAL unit of `size` bytes with header byte `header`; the body holds no start code.
binary makeNal(uint8_t header, size_t size, std::mt19937 &random);

// Joins NAL units into an access unit with the given start code lengths (3 or 4; 0 = length prefix).
binary joinNals(const std::vector<binary> &nals, const std::vector<int> &codeLengths);

// The same NAL units each behind a 4-byte start code: what the depacketizer gives back.
binary withLongStartCodes(const std::vector<binary> &nals);

// Runs one frame through an outgoing chain; returns the packets left in the vector.
rtc::message_vector sendFrame(rtc::MediaHandler &chain, const binary &frame, double seconds,
			      rtc::message_vector *sent = nullptr);

// Runs each packet through an incoming chain; returns the frames that came out.
rtc::message_vector receivePackets(rtc::MediaHandler &chain, const rtc::message_vector &packets,
				   rtc::message_vector *sent = nullptr);

// Packets that are RTP (not RTCP).
rtc::message_vector rtpOnly(const rtc::message_vector &packets);

} // namespace mediatest
