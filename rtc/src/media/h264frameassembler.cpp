#include "media/h264frameassembler.hpp"

#include "media/bytes.hpp"
#include "media/nalunitsplitter.hpp"

namespace rtc::impl {

namespace {
constexpr uint8_t StapA = 24;
constexpr uint8_t FuA = 28;
} // namespace

H264FrameAssembler::H264FrameAssembler(NalUnit::Separator separator) : mSeparator(separator) {}

void H264FrameAssembler::push(const OrderedPacket &ordered, std::vector<AssembledFrame> &frames)
{
	const RtpHeader &header = ordered.header;
	if (ordered.afterGap)
		dropFragment();
	if (mActive && header.timestamp != mFrame.timestamp)
		finishFrame(frames);
	if (!mActive) {
		mActive = true;
		mFrame.timestamp = header.timestamp;
		mFrame.payloadType = header.payloadType;
	}

	const byte *payload = ordered.packet->data() + header.payloadOffset;
	const size_t size = header.payloadSize;
	const uint8_t type = size > 0 ? u8(payload[0]) & 0x1F : 0;
	// Fragments of a unit come back to back; anything else in between means one was damaged.
	if (type != FuA)
		dropFragment();
	if (size > 0) {
		if (type >= 1 && type <= 23)
			appendNal(payload, size);
		else if (type == StapA)
			readStapA(payload, size);
		else if (type == FuA)
			readFuA(payload, size);
		// STAP-B, MTAP and FU-B belong to the interleaved mode, which is not negotiated.
	}
	if (header.marker)
		finishFrame(frames);
}

void H264FrameAssembler::finishFrame(std::vector<AssembledFrame> &frames)
{
	dropFragment();
	const size_t size = mFrame.data.size();
	if (size > 0)
		frames.push_back(std::move(mFrame));
	mFrame = AssembledFrame{};
	// Frames of a stream are of similar size: room for the next one saves growing it piecemeal.
	if (size > 0)
		mFrame.data.reserve(size + size / 4);
	mActive = false;
}

void H264FrameAssembler::dropFragment()
{
	if (mInFragment)
		mFrame.data.resize(mFragmentStart);
	mInFragment = false;
}

void H264FrameAssembler::appendNal(const byte *nal, size_t size)
{
	if (mFrame.data.size() + size + 4 > MaxFrameSize)
		return;
	NalUnitSplitter::AppendSeparator(mFrame.data, mSeparator, size);
	mFrame.data.insert(mFrame.data.end(), nal, nal + size);
}

void H264FrameAssembler::readStapA(const byte *payload, size_t size)
{
	size_t pos = 1;
	while (pos + 2 <= size) {
		const size_t nalSize = readU16(payload + pos);
		pos += 2;
		if (nalSize == 0 || nalSize > size - pos)
			return; // the rest cannot be trusted
		appendNal(payload + pos, nalSize);
		pos += nalSize;
	}
}

// The fragments of a unit are written straight into the frame; a unit that does not complete is
// cut off again.
void H264FrameAssembler::readFuA(const byte *payload, size_t size)
{
	if (size < 2) {
		dropFragment();
		return;
	}
	const uint8_t indicator = u8(payload[0]);
	const uint8_t fuHeader = u8(payload[1]);
	const bool start = fuHeader & 0x80;
	const bool end = fuHeader & 0x40;
	if (start) {
		// A start while a unit is open means the open one lost its end.
		dropFragment();
		if (mFrame.data.size() + 5 > MaxFrameSize)
			return;
		mFragmentStart = mFrame.data.size();
		NalUnitSplitter::AppendSeparator(mFrame.data, mSeparator, 0);
		mFrame.data.push_back(byte((indicator & 0xE0) | (fuHeader & 0x1F)));
		mInFragment = true;
	} else if (!mInFragment) {
		return; // its start was lost
	}
	if (mFrame.data.size() + size > MaxFrameSize) {
		dropFragment();
		return;
	}
	mFrame.data.insert(mFrame.data.end(), payload + 2, payload + size);
	if (end) {
		if (mSeparator == NalUnit::Separator::Length)
			writeU32(mFrame.data.data() + mFragmentStart,
				 uint32_t(mFrame.data.size() - mFragmentStart - 4));
		mInFragment = false;
	}
}

} // namespace rtc::impl
