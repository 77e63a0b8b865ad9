#include "media/rtpreorderbuffer.hpp"

#include <algorithm>

namespace rtc::impl {

RtpReorderBuffer::RtpReorderBuffer() : RtpReorderBuffer(Limits{}) {}

RtpReorderBuffer::RtpReorderBuffer(Limits limits) : mLimits(limits) {}

const std::vector<OrderedPacket> &RtpReorderBuffer::push(message_ptr packet, const RtpHeader &header,
							 clock::time_point now)
{
	auto &out = mOut;
	out.clear();
	if (mLastPush)
		mReceiving += std::min<clock::duration>(std::max<clock::duration>(now - *mLastPush, clock::duration(0)),
							mLimits.maxStep);
	mLastPush = now;
	// The common case, the packet expected next with nothing held, passes straight through.
	if (mStarted && header.ssrc == mSsrc && mPending.empty() && header.seqNumber == uint16_t(mNext)) {
		mFarBehindInARow = 0;
		out.push_back(OrderedPacket{std::move(packet), header, mSkipped});
		mSkipped = false;
		++mNext;
		mGapSince.reset();
		return out;
	}
	// Distance from the expected number, read as the nearest of the 16-bit wraps.
	int64_t seq = mNext + int16_t(uint16_t(header.seqNumber - uint16_t(mNext)));
	const bool jump = !mStarted || header.ssrc != mSsrc || seq - mNext > mLimits.maxJump;
	// A stray packet from long ago is dropped; many in a row mean the sender started over.
	const bool farBehind = !jump && mNext - seq > mLimits.maxJump;
	mFarBehindInARow = farBehind ? mFarBehindInARow + 1 : 0;
	if (farBehind && mFarBehindInARow < RestartAfterFarBehind)
		return out;
	if (jump || farBehind) {
		// Deliver what is held so that nothing of the old stream is lost, then start afresh.
		const bool wasStarted = mStarted;
		while (!mPending.empty()) {
			mNext = mPending.begin()->first;
			mSkipped = true;
			drain(out);
		}
		restart(header.seqNumber);
		mSsrc = header.ssrc;
		mSkipped = wasStarted;
		seq = mNext;
	}
	if (seq < mNext || mPending.count(seq))
		return out; // duplicate or too late

	if (header.marker)
		++mMarkedPending;
	mPending.emplace(seq, OrderedPacket{std::move(packet), header, false});
	drain(out);
	while (!mPending.empty() && shouldSkipGap()) {
		mNext = mPending.begin()->first;
		mSkipped = true;
		drain(out);
	}
	if (mPending.empty())
		mGapSince.reset();
	else if (!mGapSince)
		mGapSince = mReceiving;
	return out;
}

void RtpReorderBuffer::restart(int64_t next)
{
	mStarted = true;
	mNext = next;
	mPending.clear();
	mMarkedPending = 0;
	mGapSince.reset();
}

void RtpReorderBuffer::drain(std::vector<OrderedPacket> &out)
{
	auto it = mPending.begin();
	while (it != mPending.end() && it->first == mNext) {
		OrderedPacket ordered = std::move(it->second);
		ordered.afterGap = mSkipped;
		mSkipped = false;
		if (ordered.header.marker)
			--mMarkedPending;
		out.push_back(std::move(ordered));
		it = mPending.erase(it);
		++mNext;
		mGapSince.reset();
	}
}

bool RtpReorderBuffer::shouldSkipGap() const
{
	const clock::duration waited = mGapSince ? mReceiving - *mGapSince : clock::duration(0);
	return mPending.size() > mLimits.maxPackets ||
	       (mMarkedPending >= mLimits.maxFramesAhead && waited >= mLimits.minWait) || waited >= mLimits.maxWait;
}

} // namespace rtc::impl
