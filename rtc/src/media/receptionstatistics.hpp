// What a receiver reports about one incoming RTP stream (RFC 3550 6.4.1, appendix A.3 and A.8).
#pragma once

#include "media/rtcpparser.hpp"
#include "rtc/rtp.hpp"

#include <chrono>

namespace rtc::impl {

class ReceptionStatistics {
public:
	using clock = std::chrono::steady_clock;

	void onPacket(const RtpHeader &header, clock::time_point arrival);
	void onSenderReport(const RtcpSenderInfo &info, clock::time_point arrival);

	bool hasStream() const { return mStarted; }
	uint32_t ssrc() const { return mSsrc; }
	uint64_t packetsReceived() const { return mReceived; }

	// The block for the next report; resets the interval counters behind "fraction lost".
	RtcpReportBlock makeReportBlock(clock::time_point now);

private:
	void updateJitter(uint32_t rtpTimestamp, clock::time_point arrival);

	bool mStarted = false;
	uint32_t mSsrc = 0;
	uint32_t mBaseSeq = 0;
	uint32_t mCycles = 0;
	uint16_t mMaxSeq = 0;
	uint64_t mReceived = 0;
	uint64_t mExpectedPrior = 0;
	uint64_t mReceivedPrior = 0;

	// The clock rate is learnt from two sender reports; jitter stays 0 until then.
	double mClockRate = 0;
	optional<RtcpSenderInfo> mLastSr;
	clock::time_point mLastSrArrival;
	optional<std::pair<uint32_t, clock::time_point>> mLastTransit;
	double mJitter = 0;
};

} // namespace rtc::impl
