// Synthetic media of a given bit rate: H.264-shaped access units (a key frame every `keyInterval`
// frames, four times the size of the others) and Opus-sized packets. Each one carries its send
// time and number in its first bytes, so the receiver can tell how long it took.
#pragma once

#include "rtc/common.hpp"

#include <chrono>

namespace bench {

struct Stamp {
	uint64_t sentNanoseconds = 0;
	uint32_t index = 0;
};

class FrameSource {
public:
	FrameSource(double videoBitsPerSecond, double fps, int keyInterval, double audioBitsPerSecond,
		    double audioPacketsPerSecond);

	rtc::binary videoFrame(uint32_t index, Stamp stamp) const;
	rtc::binary audioPacket(Stamp stamp) const;

	// Reads the stamp back from a received frame (4-byte start codes) or audio packet.
	static std::optional<Stamp> ReadVideoStamp(const rtc::binary &frame);
	static std::optional<Stamp> ReadAudioStamp(const rtc::binary &packet);

	static uint64_t NowNanoseconds();

private:
	size_t mKeySize, mDeltaSize, mAudioSize;
	int mKeyInterval;
	rtc::binary mFiller; // bytes 1-255 only, so that no start code can appear by chance
};

} // namespace bench
