/*
 * Builds the media handler chains for test tracks and makes synthetic H.264 data to send through
 * them. Each attach function returns the configuration object that its packetizer and sender
 * reporter share, so a change to it reaches both. accessUnit() depends only on its arguments, so a
 * test can rebuild the expected data and pass it through withLongStartCodes() before comparing.
 */
#include "mediachains.hpp"

namespace coretest {

std::shared_ptr<rtc::RtpPacketizationConfig> attachVideoChain(const std::shared_ptr<rtc::Track> &track, uint32_t ssrc,
							      uint8_t payloadType)
{
	auto config = std::make_shared<rtc::RtpPacketizationConfig>(ssrc, "video", payloadType, 90000);
	auto packetizer = std::make_shared<rtc::H264RtpPacketizer>(rtc::NalUnit::Separator::StartSequence, config);
	packetizer->addToChain(std::make_shared<rtc::RtcpSrReporter>(config));
	packetizer->addToChain(std::make_shared<rtc::RtcpNackResponder>());
	packetizer->addToChain(std::make_shared<rtc::H264RtpDepacketizer>());
	packetizer->addToChain(std::make_shared<rtc::RtcpReceivingSession>());
	// The packetizer is the head of the chain, so setting it on the track brings the other
	// handlers along.
	track->setMediaHandler(packetizer);
	return config;
}

std::shared_ptr<rtc::RtpPacketizationConfig> attachAudioChain(const std::shared_ptr<rtc::Track> &track, uint32_t ssrc,
							      uint8_t payloadType)
{
	// RTP carries Opus with a 48000 Hz clock whatever the audio's own sample rate.
	auto config = std::make_shared<rtc::RtpPacketizationConfig>(ssrc, "audio", payloadType, 48000);
	auto packetizer = std::make_shared<rtc::AudioRtpPacketizer<48000>>(config);
	packetizer->addToChain(std::make_shared<rtc::RtcpSrReporter>(config));
	packetizer->addToChain(std::make_shared<rtc::AudioRtpDepacketizer<48000>>());
	packetizer->addToChain(std::make_shared<rtc::RtcpReceivingSession>());
	track->setMediaHandler(packetizer);
	return config;
}

namespace {
// `size` counts the header byte but not the start code: 12 gives one header byte and 11 payload
// bytes.
void appendNal(rtc::binary &out, bool longStartCode, uint8_t header, size_t size, int seed)
{
	if (longStartCode)
		out.push_back(std::byte(0));
	out.insert(out.end(), {std::byte(0), std::byte(0), std::byte(1), std::byte(header)});
	// Values stay within 1 to 255; seed 1 and i 1 give 1 + 38 % 255 = 39.
	for (size_t i = 1; i < size; ++i) {
		// Never two zero bytes in a row, so that no start code appears inside.
		out.push_back(std::byte(1 + (seed * 31 + i * 7) % 255));
	}
}
} // namespace

rtc::binary accessUnit(int index, bool keyFrame, size_t sliceSize)
{
	rtc::binary out;
	if (keyFrame) {
		appendNal(out, true, 0x67, 12, index); // SPS
		appendNal(out, false, 0x68, 4, index); // PPS
		appendNal(out, true, 0x65, sliceSize, index);
	} else {
		// Even indexes get the 4-byte start code, odd ones the 3-byte code.
		appendNal(out, index % 2 == 0, 0x41, sliceSize, index);
	}
	return out;
}

rtc::binary withLongStartCodes(const rtc::binary &annexB)
{
	rtc::binary out;
	size_t i = 0;
	while (i < annexB.size()) {
		if (i + 3 <= annexB.size() && annexB[i] == std::byte(0) && annexB[i + 1] == std::byte(0) &&
		    annexB[i + 2] == std::byte(1)) {
			out.insert(out.end(), {std::byte(0), std::byte(0), std::byte(0), std::byte(1)});
			i += 3;
		} else if (i + 4 <= annexB.size() && annexB[i] == std::byte(0) && annexB[i + 1] == std::byte(0) &&
			   annexB[i + 2] == std::byte(0) && annexB[i + 3] == std::byte(1)) {
			// Taken whole; otherwise the first zero would be copied and the rest expanded, giving
			// five bytes.
			out.insert(out.end(), {std::byte(0), std::byte(0), std::byte(0), std::byte(1)});
			i += 4;
		} else {
			out.push_back(annexB[i++]);
		}
	}
	return out;
}

} // namespace coretest
