// Decides which sequence numbers of an incoming stream to ask for again with a generic NACK:
// the ones a gap reveals at once, and each again after a while if no retransmission came.
#pragma once

#include "rtc/common.hpp"

#include <chrono>
#include <map>

namespace rtc::impl {

class LossTracker {
public:
	using clock = std::chrono::steady_clock;

	struct Limits {
		int64_t maxGap = 1000;                    // a larger jump is a restart, not loss
		int64_t maxAge = 2000;                    // packets this far behind are given up
		int maxRequests = 3;                      // NACKs per lost packet
		std::chrono::milliseconds retryAfter{25}; // a LAN round trip and then some
	};

	LossTracker();
	explicit LossTracker(Limits limits);

	// Sequence numbers to NACK now, in order; empty when nothing is missing.
	std::vector<uint16_t> onPacket(uint32_t ssrc, uint16_t seqNumber, clock::time_point now);

	uint64_t requested() const { return mRequested; }

private:
	struct Missing {
		clock::time_point lastRequest;
		int requests = 0;
	};

	inline static const int RestartAfterFarBehind = 16;

	const Limits mLimits;
	int mFarBehindInARow = 0;
	bool mStarted = false;
	uint32_t mSsrc = 0;
	int64_t mHighest = 0;
	std::map<int64_t, Missing> mMissing;
	uint64_t mRequested = 0;
};

} // namespace rtc::impl
