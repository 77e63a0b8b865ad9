#include "framesource.hpp"

#include <cstdio>
#include <cstring>
#include <random>

namespace bench {

namespace {
constexpr size_t StampSize = 24; // 16 hex digits of time, 8 of index

void appendStamp(rtc::binary &out, Stamp stamp)
{
	char text[StampSize + 1];
	std::snprintf(text, sizeof(text), "%016llx%08x", static_cast<unsigned long long>(stamp.sentNanoseconds),
		      stamp.index);
	for (size_t i = 0; i < StampSize; ++i)
		out.push_back(std::byte(text[i]));
}

std::optional<Stamp> readStamp(const rtc::binary &data, size_t offset)
{
	if (data.size() < offset + StampSize)
		return std::nullopt;
	char text[StampSize + 1] = {};
	std::memcpy(text, data.data() + offset, StampSize);
	unsigned long long ns = 0;
	unsigned int index = 0;
	if (std::sscanf(text, "%16llx%8x", &ns, &index) != 2)
		return std::nullopt;
	return Stamp{ns, index};
}
} // namespace

FrameSource::FrameSource(double videoBitsPerSecond, double fps, int keyInterval, double audioBitsPerSecond,
			 double audioPacketsPerSecond)
    : mKeyInterval(keyInterval)
{
	// Over one key interval: one key frame of 4 units and (keyInterval - 1) frames of 1 unit.
	const double bytesPerInterval = videoBitsPerSecond / 8 / fps * keyInterval;
	const double unit = bytesPerInterval / (keyInterval + 3);
	mDeltaSize = size_t(unit);
	mKeySize = size_t(4 * unit);
	mAudioSize = std::max<size_t>(StampSize, size_t(audioBitsPerSecond / 8 / audioPacketsPerSecond));

	std::mt19937 random(1);
	std::uniform_int_distribution<int> value(1, 255);
	mFiller.resize(std::max(mKeySize, mAudioSize) + 64);
	for (auto &b : mFiller)
		b = std::byte(value(random));
}

rtc::binary FrameSource::videoFrame(uint32_t index, Stamp stamp) const
{
	const bool key = index % mKeyInterval == 0;
	const size_t size = key ? mKeySize : mDeltaSize;
	rtc::binary frame;
	frame.reserve(size + 64);
	const std::byte startCode[] = {std::byte(0), std::byte(0), std::byte(0), std::byte(1)};
	// An SEI unit with the stamp, then the picture.
	frame.insert(frame.end(), startCode, startCode + 4);
	frame.push_back(std::byte(0x06));
	appendStamp(frame, stamp);
	frame.insert(frame.end(), startCode, startCode + 4);
	frame.push_back(std::byte(key ? 0x65 : 0x41));
	const size_t body = size > frame.size() ? size - frame.size() : 1;
	frame.insert(frame.end(), mFiller.begin(), mFiller.begin() + body);
	return frame;
}

rtc::binary FrameSource::audioPacket(Stamp stamp) const
{
	rtc::binary packet;
	appendStamp(packet, stamp);
	packet.insert(packet.end(), mFiller.begin(), mFiller.begin() + (mAudioSize - StampSize));
	return packet;
}

std::optional<Stamp> FrameSource::ReadVideoStamp(const rtc::binary &frame)
{
	return readStamp(frame, 5);
}

std::optional<Stamp> FrameSource::ReadAudioStamp(const rtc::binary &packet)
{
	return readStamp(packet, 0);
}

uint64_t FrameSource::NowNanoseconds()
{
	// The monotonic clock is shared by all processes of the machine.
	return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
				std::chrono::steady_clock::now().time_since_epoch())
				.count());
}

} // namespace bench
