#include "media/losstracker.hpp"

namespace rtc::impl {

LossTracker::LossTracker() : LossTracker(Limits{}) {}

LossTracker::LossTracker(Limits limits) : mLimits(limits) {}

std::vector<uint16_t> LossTracker::onPacket(uint32_t ssrc, uint16_t seqNumber, clock::time_point now)
{
	std::vector<uint16_t> nack;
	const int64_t seq = mHighest + int16_t(uint16_t(seqNumber - uint16_t(mHighest)));
	const bool jump = !mStarted || ssrc != mSsrc || seq - mHighest > mLimits.maxGap;
	// A stray packet from long ago changes nothing; many in a row mean the sender started over.
	const bool farBehind = !jump && mHighest - seq > mLimits.maxAge;
	mFarBehindInARow = farBehind ? mFarBehindInARow + 1 : 0;
	if (farBehind && mFarBehindInARow < RestartAfterFarBehind)
		return nack;
	if (jump || farBehind) {
		mStarted = true;
		mSsrc = ssrc;
		mHighest = seq;
		mMissing.clear();
		return nack;
	}
	if (seq > mHighest) {
		for (int64_t lost = mHighest + 1; lost < seq; ++lost)
			mMissing.emplace(lost, Missing{});
		mHighest = seq;
	} else {
		mMissing.erase(seq);
	}

	for (auto it = mMissing.begin(); it != mMissing.end();) {
		Missing &missing = it->second;
		if (mHighest - it->first > mLimits.maxAge || missing.requests >= mLimits.maxRequests) {
			it = mMissing.erase(it);
			continue;
		}
		if (missing.requests == 0 || now - missing.lastRequest >= mLimits.retryAfter) {
			++missing.requests;
			missing.lastRequest = now;
			nack.push_back(uint16_t(it->first));
		}
		++it;
	}
	mRequested += nack.size();
	return nack;
}

} // namespace rtc::impl
