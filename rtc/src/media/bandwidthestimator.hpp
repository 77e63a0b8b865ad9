// The sending side of transport-wide congestion control: from what was sent and the peer's
// transport feedback, the bitrate the path carries. Two estimates, the lower one wins:
// - delay-based (draft-ietf-rmcat-gcc 5): the trend of one-way delay variation between groups of
//   packets, against an adaptive threshold, drives an AIMD controller; a growing queue on the path
//   lowers the rate to 85 % of what arrived before it grew much; packets that arrive all at once
//   after a stall on the way (a busy machine's late thread) count as one group, not as a queue;
//   well past or far below every capacity seen, the increase speeds up from 8 % to 20 % a second;
// - loss-based (draft-ietf-rmcat-gcc 6): over 10 % loss cuts the rate, under 2 % lets it rise.
// Pure: no clock, no thread, no I/O (times are handed in); not thread-safe.
#pragma once

#include "media/transportfeedback.hpp"

#include <deque>

namespace rtc::impl {

class BandwidthEstimator {
public:
	enum class Usage { Normal, Overusing, Underusing };

	struct Limits {
		unsigned int minBitrate = 100'000;
		unsigned int maxBitrate = 100'000'000;
	};

	BandwidthEstimator() : BandwidthEstimator(Limits()) {}
	explicit BandwidthEstimator(Limits limits);

	// Every RTP packet the connection sends, in send order. `size` in bytes.
	void onPacketSent(uint16_t sequence, int64_t sendMicros, size_t size);

	// A feedback packet arrived at `nowMicros` (the send clock). Returns the target bitrate once
	// there is one (after the first feedback that shows arrivals over 100 ms or more).
	optional<unsigned int> onFeedback(const TransportFeedback &feedback, int64_t nowMicros);

	// The round trip time, when known; it paces the controller's additive increase.
	void setRoundTrip(int64_t micros) { mRoundTripMicros = micros; }

	optional<unsigned int> targetBitrate() const { return mTarget; }
	Usage usage() const { return mUsage; }
	// What the peer received over the last half second, in bit/s (0 until known).
	unsigned int ackedBitrate() const { return mAcked; }
	// Loss seen in the last feedback window, 0 to 1.
	double lossFraction() const { return mLoss; }

private:
	struct Sent {
		int64_t sendMicros = -1;
		uint32_t size = 0;
		uint16_t sequence = 0;
	};
	struct Group {
		int64_t firstSend = 0;
		int64_t lastSend = 0;
		int64_t lastArrival = 0;
		int64_t firstArrival = 0;
	};

	void onArrival(int64_t sendMicros, int64_t arrivalMicros, size_t size);
	bool belongsToGroup(const Group &group, int64_t sendMicros, int64_t arrivalMicros, size_t size) const;
	void onGroupComplete(const Group &group);
	void detect(double trend, double sendDeltaMs, int64_t arrivalMicros);
	void updateAcked(int64_t arrivalMicros, size_t size);
	void updateLoss(size_t lost, size_t total, int64_t nowMicros);
	void updateDelayBased(int64_t nowMicros);
	void noteCapacity(double acked);
	// No decrease yet: the path has not pushed back since the start.
	bool startPhase() const;
	double increasePerSecond(int64_t nowMicros) const;
	unsigned int clamp(double bitrate) const;

	const Limits mLimits;
	std::vector<Sent> mHistory; // indexed by sequence number modulo its size

	// Arrival clock unwrapping (the feedback reference time wraps).
	optional<int64_t> mLastArrival;
	int64_t mArrivalOffset = 0;

	// Delay trend (trendline filter).
	optional<Group> mCurrent, mPrevious;
	double mAccumulatedDelayMs = 0;
	double mSmoothedDelayMs = 0;
	std::deque<std::pair<double, double>> mTrendWindow; // arrival ms, smoothed delay ms
	optional<int64_t> mFirstArrival;
	size_t mDeltas = 0;
	double mPreviousTrend = 0;
	double mThresholdMs = 12.5;
	optional<int64_t> mLastThresholdUpdate;
	double mOverusingMs = -1;
	int mOveruseCount = 0;
	Usage mUsage = Usage::Normal;

	// Received rate.
	std::deque<std::pair<int64_t, size_t>> mAckedWindow; // arrival, size
	optional<int64_t> mFirstAcked;
	unsigned int mAcked = 0;

	// Controllers.
	optional<double> mDelayBased;
	optional<double> mLossBased;
	optional<int64_t> mLastDelayUpdate;
	optional<int64_t> mLastDecrease;
	double mLinkCapacity = 0;    // average of the received rate at decreases, 0 while unknown
	double mHighestCapacity = 0; // the highest such average since the path last got slower
	size_t mWindowLost = 0, mWindowTotal = 0;
	optional<int64_t> mWindowStart;
	optional<int64_t> mLastLossUpdate;
	optional<int64_t> mLastLossDecrease;
	double mLoss = 0;
	int64_t mRoundTripMicros = 100'000;
	optional<unsigned int> mTarget;
};

} // namespace rtc::impl
