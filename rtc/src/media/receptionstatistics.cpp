#include "media/receptionstatistics.hpp"

#include <algorithm>
#include <cmath>

namespace rtc::impl {

void ReceptionStatistics::onPacket(const RtpHeader &header, clock::time_point arrival)
{
	if (!mStarted || header.ssrc != mSsrc) {
		// A sender report may come before the first packet of its stream; keep it.
		ReceptionStatistics fresh;
		if (mLastSr && mLastSr->ssrc == header.ssrc) {
			fresh.mLastSr = mLastSr;
			fresh.mLastSrArrival = mLastSrArrival;
			fresh.mClockRate = mClockRate;
		}
		*this = fresh;
		mStarted = true;
		mSsrc = header.ssrc;
		mBaseSeq = header.seqNumber;
		mMaxSeq = header.seqNumber;
	}
	const uint16_t delta = uint16_t(header.seqNumber - mMaxSeq);
	if (delta != 0 && delta < 0x8000) {
		if (header.seqNumber < mMaxSeq)
			++mCycles;
		mMaxSeq = header.seqNumber;
	}
	++mReceived;
	updateJitter(header.timestamp, arrival);
}

void ReceptionStatistics::updateJitter(uint32_t rtpTimestamp, clock::time_point arrival)
{
	// Interarrival jitter (RFC 3550 6.4.1): the smoothed change in transit time between packets.
	if (mClockRate > 0 && mLastTransit) {
		const double elapsed = std::chrono::duration<double>(arrival - mLastTransit->second).count();
		const double rtpElapsed = double(int32_t(rtpTimestamp - mLastTransit->first));
		const double d = std::fabs(elapsed * mClockRate - rtpElapsed);
		mJitter += (d - mJitter) / 16.0;
	}
	mLastTransit = std::make_pair(rtpTimestamp, arrival);
}

void ReceptionStatistics::onSenderReport(const RtcpSenderInfo &info, clock::time_point arrival)
{
	if (mLastSr && info.ntpTimestamp > mLastSr->ntpTimestamp) {
		const double seconds = double(info.ntpTimestamp - mLastSr->ntpTimestamp) / 4294967296.0;
		const double ticks = double(uint32_t(info.rtpTimestamp - mLastSr->rtpTimestamp));
		if (seconds > 0.1)
			mClockRate = ticks / seconds;
	}
	mLastSr = info;
	mLastSrArrival = arrival;
}

RtcpReportBlock ReceptionStatistics::makeReportBlock(clock::time_point now)
{
	RtcpReportBlock block;
	block.ssrc = mSsrc;
	const uint64_t extendedMax = (uint64_t(mCycles) << 16) | mMaxSeq;
	const uint64_t expected = extendedMax - mBaseSeq + 1;
	block.highestSeqNumber = uint32_t(extendedMax);
	block.cumulativeLost =
		int32_t(std::clamp<int64_t>(int64_t(expected) - int64_t(mReceived), -0x800000, 0x7FFFFF));

	const int64_t expectedInterval = int64_t(expected - mExpectedPrior);
	const int64_t lostInterval = expectedInterval - int64_t(mReceived - mReceivedPrior);
	if (expectedInterval > 0 && lostInterval > 0)
		block.fractionLost = uint8_t(std::min<int64_t>(255, (lostInterval << 8) / expectedInterval));
	mExpectedPrior = expected;
	mReceivedPrior = mReceived;

	block.jitter = uint32_t(mJitter);
	if (mLastSr) {
		block.lastSenderReport = uint32_t(mLastSr->ntpTimestamp >> 16);
		const double delay = std::chrono::duration<double>(now - mLastSrArrival).count();
		block.delaySinceLastSenderReport = uint32_t(delay * 65536.0);
	}
	return block;
}

} // namespace rtc::impl
