// The receiving side of transport-wide congestion control: notes when each packet with a
// transport-wide sequence number arrived and turns that into transport feedback packets. Not
// thread-safe: its owner serializes the calls.
#pragma once

#include "rtc/common.hpp"

#include <map>

namespace rtc::impl {

class TransportFeedbackRecorder {
public:
	// Sequence numbers per feedback packet: keeps a packet well inside the MTU.
	static constexpr size_t MaxPerFeedback = 256;

	void onPacket(uint16_t sequence, int64_t arrivalMicros, uint32_t mediaSsrc);

	// Feedback for every sequence number from the first not yet reported up to the newest that
	// arrived; empty when nothing arrived since the last call. A packet arriving after it was
	// reported as missing is not reported again.
	std::vector<binary> take(uint32_t senderSsrc);

private:
	std::map<int64_t, int64_t> mArrivals; // unwrapped sequence number -> arrival
	optional<int64_t> mLastSequence;      // newest unwrapped sequence number seen
	optional<int64_t> mNextToReport;
	uint32_t mMediaSsrc = 0;
	uint8_t mFeedbackCount = 0;
};

} // namespace rtc::impl
