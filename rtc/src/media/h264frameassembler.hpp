// Rebuilds H.264 access units from RTP payloads in sequence order (RFC 6184 5.6, 5.7.1, 5.8).
// Only whole NAL units reach a frame: a fragmented unit with a piece missing is left out, and
// payloads it cannot read are skipped.
#pragma once

#include "media/rtpreorderbuffer.hpp"
#include "rtc/nalunit.hpp"

namespace rtc::impl {

struct AssembledFrame {
	binary data;
	uint32_t timestamp = 0;
	uint8_t payloadType = 0;
};

class H264FrameAssembler {
public:
	explicit H264FrameAssembler(NalUnit::Separator separator);

	// Frames completed by this packet are appended to `frames`.
	void push(const OrderedPacket &ordered, std::vector<AssembledFrame> &frames);

private:
	void finishFrame(std::vector<AssembledFrame> &frames);
	void appendNal(const byte *nal, size_t size);
	void readStapA(const byte *payload, size_t size);
	void readFuA(const byte *payload, size_t size);
	// Takes an unfinished fragmented unit out of the frame again.
	void dropFragment();

	// Guards memory against a peer that never ends a frame.
	inline static const size_t MaxFrameSize = 32 * 1024 * 1024;

	const NalUnit::Separator mSeparator;
	bool mActive = false;
	AssembledFrame mFrame;
	bool mInFragment = false;
	size_t mFragmentStart = 0; // where the open fragmented unit's separator begins in mFrame.data
};

} // namespace rtc::impl
