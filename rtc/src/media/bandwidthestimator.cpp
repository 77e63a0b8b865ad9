#include "media/bandwidthestimator.hpp"

#include <algorithm>
#include <cmath>

namespace rtc::impl {

namespace {

constexpr size_t HistorySize = 1 << 14;       // sent packets remembered: seconds at any video rate
constexpr int64_t BurstMicros = 5'000;        // packets sent (or let go) this close together form one group
constexpr double ReleaseShare = 0.25;         // of a packet's time on the path: let go at once
constexpr int64_t MaxReleaseMicros = 500'000; // the longest stall whose release is one group
constexpr size_t TrendWindow = 20;            // groups in the linear regression
constexpr double Smoothing = 0.9;             // of the accumulated delay
constexpr double ThresholdGain = 4.0;         // on the trend before it meets the threshold
constexpr double OveruseTimeMs = 10.0;        // how long the trend must stay over it
constexpr double ThresholdUp = 0.0087;        // adaptive threshold, draft-ietf-rmcat-gcc 5.4
constexpr double ThresholdDown = 0.039;
constexpr int64_t AckedWindowMicros = 500'000;
constexpr int64_t MinAckedSpanMicros = 100'000;
constexpr double DecreaseFactor = 0.85; // of the received rate, on overuse
constexpr double IncreasePerSecond = 1.08;
constexpr double FastIncreasePerSecond = 1.20;
constexpr int64_t FastAfterMicros = 1'000'000; // of no decrease
constexpr double FastBeyondCapacity = 1.25;
constexpr double CapacityMargin = 1.05; // received rate beyond the capacity average: it moved
constexpr size_t MinLossPackets = 20;
constexpr int64_t MinLossWindowMicros = 200'000;
constexpr double LowLoss = 0.02, HighLoss = 0.10;

double seconds(int64_t micros)
{
	return double(micros) / 1e6;
}

} // namespace

BandwidthEstimator::BandwidthEstimator(Limits limits) : mLimits(limits), mHistory(HistorySize) {}

void BandwidthEstimator::onPacketSent(uint16_t sequence, int64_t sendMicros, size_t size)
{
	mHistory[sequence % HistorySize] = Sent{sendMicros, uint32_t(size), sequence};
}

optional<unsigned int> BandwidthEstimator::onFeedback(const TransportFeedback &feedback, int64_t nowMicros)
{
	size_t lost = 0, total = 0;
	for (size_t i = 0; i < feedback.arrivals.size(); ++i) {
		const auto sequence = uint16_t(feedback.baseSequence + i);
		Sent &sent = mHistory[sequence % HistorySize];
		if (sent.sendMicros < 0 || sent.sequence != sequence)
			continue; // not ours, too old, or already reported
		const Sent packet = sent;
		sent.sendMicros = -1;
		++total;
		const auto &arrival = feedback.arrivals[i];
		if (!arrival) {
			++lost;
			continue;
		}
		int64_t at = *arrival + mArrivalOffset;
		if (mLastArrival && at < *mLastArrival - TransportFeedback::ReferenceWrapMicros / 2) {
			mArrivalOffset += TransportFeedback::ReferenceWrapMicros;
			at += TransportFeedback::ReferenceWrapMicros;
		}
		mLastArrival = std::max(mLastArrival.value_or(at), at);
		onArrival(packet.sendMicros, at, packet.size);
	}
	if (total == 0)
		return mTarget;

	const auto lossDecreases = mLastLossDecrease;
	updateLoss(lost, total, nowMicros);
	updateDelayBased(nowMicros);
	if (mLastLossDecrease != lossDecreases && mDelayBased && mLossBased)
		// The delay-based side rises from the cut, near the capacity now known, instead of
		// from a rate the path has just shown it cannot carry.
		mDelayBased = std::min(*mDelayBased, *mLossBased);
	if (mDelayBased || mLossBased) {
		double target = std::min(mDelayBased.value_or(*mLossBased), mLossBased.value_or(*mDelayBased));
		mTarget = clamp(target);
	}
	return mTarget;
}

void BandwidthEstimator::onArrival(int64_t sendMicros, int64_t arrivalMicros, size_t size)
{
	updateAcked(arrivalMicros, size);
	if (mCurrent && sendMicros < mCurrent->firstSend)
		return; // sent before the group being built: reordered, says nothing about the trend
	if (mCurrent && belongsToGroup(*mCurrent, sendMicros, arrivalMicros, size)) {
		mCurrent->lastSend = std::max(mCurrent->lastSend, sendMicros);
		mCurrent->lastArrival = std::max(mCurrent->lastArrival, arrivalMicros);
		return;
	}
	if (mCurrent && mPrevious)
		onGroupComplete(*mCurrent);
	mPrevious = mCurrent;
	mCurrent = Group{sendMicros, sendMicros, arrivalMicros, arrivalMicros};
}

bool BandwidthEstimator::belongsToGroup(const Group &group, int64_t sendMicros, int64_t arrivalMicros,
					size_t size) const
{
	// Sent together, or within what the group already spans.
	if (sendMicros - group.firstSend <= BurstMicros || sendMicros <= group.lastSend)
		return true;
	// Arrived right behind the group, sooner after it than it was sent, and far faster than the
	// path delivers: packets held up on the way and let go at once, as a busy machine does when
	// its receiving thread (or a forwarding one) wakes late. Taken apart, the first of them would
	// read as a queue building and the rest as it draining, and the trend would see overuse
	// where there is none; together they say what the path did. A full queue delivering at the
	// path's rate is no such release, however bursty the sender: each of its packets keeps the
	// time it takes on the path, so a growing queue is still seen.
	const int64_t arrivalDelta = arrivalMicros - group.lastArrival;
	const int64_t propagationDelta = arrivalDelta - (sendMicros - group.lastSend);
	return arrivalDelta >= 0 && arrivalDelta <= BurstMicros && propagationDelta < 0 && mAcked > 0 &&
	       double(arrivalDelta) * double(mAcked) < ReleaseShare * double(size) * 8e6 &&
	       arrivalMicros - group.firstArrival < MaxReleaseMicros;
}

void BandwidthEstimator::onGroupComplete(const Group &group)
{
	const double sendDeltaMs = double(group.lastSend - mPrevious->lastSend) / 1000.0;
	const double arrivalDeltaMs = double(group.lastArrival - mPrevious->lastArrival) / 1000.0;
	if (arrivalDeltaMs < 0)
		return;
	++mDeltas;
	mAccumulatedDelayMs += arrivalDeltaMs - sendDeltaMs;
	mSmoothedDelayMs = Smoothing * mSmoothedDelayMs + (1 - Smoothing) * mAccumulatedDelayMs;
	if (!mFirstArrival)
		mFirstArrival = group.lastArrival;
	mTrendWindow.emplace_back(double(group.lastArrival - *mFirstArrival) / 1000.0, mSmoothedDelayMs);
	if (mTrendWindow.size() > TrendWindow)
		mTrendWindow.pop_front();

	double trend = mPreviousTrend;
	if (mTrendWindow.size() == TrendWindow) {
		// Least-squares slope of smoothed delay over arrival time.
		double meanX = 0, meanY = 0;
		for (const auto &[x, y] : mTrendWindow) {
			meanX += x;
			meanY += y;
		}
		meanX /= double(mTrendWindow.size());
		meanY /= double(mTrendWindow.size());
		double numerator = 0, denominator = 0;
		for (const auto &[x, y] : mTrendWindow) {
			numerator += (x - meanX) * (y - meanY);
			denominator += (x - meanX) * (x - meanX);
		}
		if (denominator > 0)
			trend = numerator / denominator;
	}
	detect(trend, sendDeltaMs, group.lastArrival);
}

void BandwidthEstimator::detect(double trend, double sendDeltaMs, int64_t arrivalMicros)
{
	const double modified = double(std::min<size_t>(mDeltas, 60)) * trend * ThresholdGain;
	if (modified > mThresholdMs) {
		mOverusingMs = mOverusingMs < 0 ? sendDeltaMs / 2 : mOverusingMs + sendDeltaMs;
		++mOveruseCount;
		if (mOverusingMs > OveruseTimeMs && mOveruseCount > 1 && trend >= mPreviousTrend) {
			mOverusingMs = 0;
			mOveruseCount = 0;
			mUsage = Usage::Overusing;
		}
	} else {
		mOverusingMs = -1;
		mOveruseCount = 0;
		mUsage = modified < -mThresholdMs ? Usage::Underusing : Usage::Normal;
	}
	mPreviousTrend = trend;

	// The threshold follows the trend slowly, so that a competing flow's queue does not starve
	// this one, and a sudden spike is left out (draft-ietf-rmcat-gcc 5.4).
	const double magnitude = std::fabs(modified);
	if (mLastThresholdUpdate && magnitude <= mThresholdMs + 15) {
		const double k = magnitude < mThresholdMs ? ThresholdDown : ThresholdUp;
		const double dtMs = std::min(double(arrivalMicros - *mLastThresholdUpdate) / 1000.0, 100.0);
		mThresholdMs = std::clamp(mThresholdMs + k * (magnitude - mThresholdMs) * dtMs, 6.0, 600.0);
	}
	mLastThresholdUpdate = arrivalMicros;
}

void BandwidthEstimator::updateAcked(int64_t arrivalMicros, size_t size)
{
	mAckedWindow.emplace_back(arrivalMicros, size);
	while (mAckedWindow.front().first < arrivalMicros - AckedWindowMicros)
		mAckedWindow.pop_front();
	if (!mFirstAcked)
		mFirstAcked = arrivalMicros;
	const int64_t span = std::min(arrivalMicros - *mFirstAcked, AckedWindowMicros);
	if (span < MinAckedSpanMicros)
		return;
	size_t bytes = 0;
	for (const auto &entry : mAckedWindow)
		bytes += entry.second;
	mAcked = unsigned(double(bytes) * 8 / seconds(span));
}

void BandwidthEstimator::updateLoss(size_t lost, size_t total, int64_t nowMicros)
{
	if (!mWindowStart)
		mWindowStart = nowMicros;
	mWindowLost += lost;
	mWindowTotal += total;
	if (mWindowTotal < MinLossPackets || nowMicros - *mWindowStart < MinLossWindowMicros || mAcked == 0)
		return;
	mLoss = double(mWindowLost) / double(mWindowTotal);
	mWindowLost = mWindowTotal = 0;
	mWindowStart = nowMicros;

	const double dt = mLastLossUpdate ? std::min(seconds(nowMicros - *mLastLossUpdate), 1.0) : 0.0;
	mLastLossUpdate = nowMicros;
	if (!mLossBased) {
		mLossBased = double(mAcked);
	} else if (mLoss < LowLoss) {
		double raised = *mLossBased * std::pow(increasePerSecond(nowMicros), dt);
		if (startPhase())
			raised = std::max(raised, double(mAcked));
		mLossBased = std::min(raised, double(mLimits.maxBitrate));
	} else if (mLoss > HighLoss) {
		// At most once per round trip and a margin: the loss seen may predate the last cut.
		if (!mLastLossDecrease || nowMicros - *mLastLossDecrease >= 300'000 + mRoundTripMicros) {
			const double from = mTarget ? std::min(*mLossBased, double(*mTarget)) : *mLossBased;
			// Not below what arrives, less the margin of a delay-based cut: while a queue
			// overflows that is the path's capacity, and a sender slow to follow keeps the loss
			// up for a while; cuts compounding on it would starve the link.
			mLossBased =
				std::min(from, std::max(from * (1 - 0.5 * mLoss), DecreaseFactor * double(mAcked)));
			mLastLossDecrease = nowMicros;
			// What got through while the queue overflowed is the path's capacity: the
			// delay-based side then approaches it gently instead of overshooting again.
			noteCapacity(double(mAcked));
		}
	}
}

void BandwidthEstimator::updateDelayBased(int64_t nowMicros)
{
	if (mAcked == 0)
		return;
	if (!mDelayBased) {
		mDelayBased = double(mAcked);
		mLastDelayUpdate = nowMicros;
		return;
	}
	const double dt = std::min(seconds(nowMicros - *mLastDelayUpdate), 1.0);
	mLastDelayUpdate = nowMicros;
	const double acked = double(mAcked);
	switch (mUsage) {
	case Usage::Overusing:
		// Once per round trip: the queue the last cut drains is still being reported.
		if (!mLastDecrease || nowMicros - *mLastDecrease >= std::max<int64_t>(mRoundTripMicros, 100'000)) {
			mDelayBased = std::min(*mDelayBased, DecreaseFactor * acked);
			noteCapacity(acked);
			mLastDecrease = nowMicros;
		}
		break;
	case Usage::Underusing:
		break; // the queue drains: hold
	case Usage::Normal: {
		const double before = *mDelayBased;
		if (mLinkCapacity > 0 && acked > CapacityMargin * mLinkCapacity)
			mLinkCapacity = 0; // the path got faster: what we knew no longer holds
		const bool nearCapacity = mLinkCapacity > 0 && acked * CapacityMargin > mLinkCapacity;
		if (nearCapacity) {
			// About a packet per response time (draft-ietf-rmcat-gcc 5.5): close to where the
			// queue built last time, creep up to it.
			const double responseSeconds = seconds(mRoundTripMicros) + 0.1;
			mDelayBased = *mDelayBased + std::max(4000.0, 1200 * 8 / responseSeconds) * dt;
		} else {
			mDelayBased = *mDelayBased * std::pow(increasePerSecond(nowMicros), dt);
		}
		// Until the path first pushes back, what arrived is carried by it: a sender that starts
		// below its own rate (an encoder warming up) must not hold the estimate down.
		if (startPhase())
			mDelayBased = std::max(*mDelayBased, acked);
		// Not raised far ahead of what actually got through; a sender using less than the
		// estimate (between key frames, say) does not lower it either.
		mDelayBased = std::min(*mDelayBased, std::max(before, 1.5 * acked + 10'000));
		break;
	}
	}
}

double BandwidthEstimator::increasePerSecond(int64_t nowMicros) const
{
	// Well past the highest capacity seen (the path got faster: a cap lifted), or far below it
	// (a start that overflowed the path, a sender that stalled), and with no push back for a
	// while, the climb speeds up: at 8 % a second the way from 3 to 12 Mb/s takes 18 s. A queue
	// building is still seen within a few hundred milliseconds, when the overshoot is a few
	// percent. Near a capacity seen, the gentle rate keeps the queue short.
	const optional<int64_t> lastDecrease = std::max(mLastDecrease, mLastLossDecrease); // nullopt is least
	const bool quiet = !lastDecrease || nowMicros - *lastDecrease >= FastAfterMicros;
	const double acked = double(mAcked);
	if (quiet && (acked > FastBeyondCapacity * mHighestCapacity || acked * FastBeyondCapacity < mHighestCapacity))
		return FastIncreasePerSecond;
	return IncreasePerSecond;
}

bool BandwidthEstimator::startPhase() const
{
	return !mLastDecrease && !mLastLossDecrease;
}

void BandwidthEstimator::noteCapacity(double acked)
{
	// A received rate far from the average is a different path: start the average again.
	if (mLinkCapacity > 0 && acked < mLinkCapacity / CapacityMargin)
		mHighestCapacity = 0; // the path got slower: what it carried before no longer holds
	if (mLinkCapacity > 0 && (acked > CapacityMargin * mLinkCapacity || acked < mLinkCapacity / CapacityMargin))
		mLinkCapacity = 0;
	mLinkCapacity = mLinkCapacity > 0 ? 0.95 * mLinkCapacity + 0.05 * acked : acked;
	mHighestCapacity = std::max(mHighestCapacity, mLinkCapacity);
}

unsigned int BandwidthEstimator::clamp(double bitrate) const
{
	return unsigned(std::clamp(bitrate, double(mLimits.minBitrate), double(mLimits.maxBitrate)));
}

} // namespace rtc::impl
