// Puts the packets of one RTP stream back in sequence order. Duplicates and packets that come
// too late are dropped; a gap is waited for (a retransmission may fill it) until later frames
// pile up behind it or it gets old, then skipped and the next packet delivered says so.
//
// A gap's age is counted on the time packets keep coming in: each push counts at most maxStep
// since the one before. A reader that did not run for a while (a busy machine) then finds the
// packets that queued up meanwhile, the late one among them, and must not take the pause for
// waiting in vain.
#pragma once

#include "rtc/message.hpp"
#include "rtc/rtp.hpp"

#include <chrono>
#include <map>

namespace rtc::impl {

struct OrderedPacket {
	message_ptr packet;
	RtpHeader header;
	bool afterGap = false; // packets before this one were lost or the stream restarted
};

class RtpReorderBuffer {
public:
	using clock = std::chrono::steady_clock;

	struct Limits {
		size_t maxPackets = 4096; // packets held behind a gap
		// Frames (marked packets) held behind a gap, a gap's own included, once it waited minWait:
		// a sender catching up sends many small frames at once, and they pass a packet held up
		// only a few milliseconds.
		size_t maxFramesAhead = 5;
		std::chrono::milliseconds minWait{100};
		std::chrono::milliseconds maxWait{250};
		std::chrono::milliseconds maxStep{50}; // counted at most between two pushes
		int64_t maxJump = 3000;                // a larger jump in sequence numbers restarts the stream
	};

	RtpReorderBuffer();
	explicit RtpReorderBuffer(Limits limits);

	// The packets this one lets out, in order; valid until the next push.
	const std::vector<OrderedPacket> &push(message_ptr packet, const RtpHeader &header, clock::time_point now);

private:
	void restart(int64_t next);
	void drain(std::vector<OrderedPacket> &out);
	bool shouldSkipGap() const;

	inline static const int RestartAfterFarBehind = 16;

	const Limits mLimits;
	int mFarBehindInARow = 0;
	bool mStarted = false;
	uint32_t mSsrc = 0;
	int64_t mNext = 0; // extended sequence number expected next
	bool mSkipped = false;
	size_t mMarkedPending = 0;
	optional<clock::time_point> mLastPush;
	clock::duration mReceiving{0};       // time spent receiving, pauses counted as maxStep
	optional<clock::duration> mGapSince; // mReceiving when the oldest gap showed
	std::map<int64_t, OrderedPacket> mPending;
	std::vector<OrderedPacket> mOut; // kept between calls for its capacity
};

} // namespace rtc::impl
