#include "media/transportfeedbackrecorder.hpp"

#include "media/transportfeedback.hpp"

namespace rtc::impl {

namespace {

// A sender that restarted its counter, or a long stall, is not worth reporting in detail.
constexpr int64_t MaxReportedSpan = 8192;

} // namespace

void TransportFeedbackRecorder::onPacket(uint16_t sequence, int64_t arrivalMicros, uint32_t mediaSsrc)
{
	int64_t unwrapped = sequence;
	if (mLastSequence) {
		// The nearest value with these low 16 bits.
		const int16_t step = int16_t(uint16_t(sequence - uint16_t(*mLastSequence)));
		unwrapped = *mLastSequence + step;
		mLastSequence = std::max(*mLastSequence, unwrapped);
	} else {
		mLastSequence = unwrapped;
	}
	if (mNextToReport && unwrapped < *mNextToReport)
		return; // already reported as missing
	mArrivals.emplace(unwrapped, arrivalMicros);
	mMediaSsrc = mediaSsrc;
}

std::vector<binary> TransportFeedbackRecorder::take(uint32_t senderSsrc)
{
	std::vector<binary> packets;
	if (mArrivals.empty())
		return packets;
	const int64_t last = mArrivals.rbegin()->first;
	int64_t first = mNextToReport.value_or(mArrivals.begin()->first);
	first = std::max(first, last - MaxReportedSpan + 1);

	auto it = mArrivals.lower_bound(first);
	for (int64_t base = first; base <= last; base += MaxPerFeedback) {
		TransportFeedback feedback;
		feedback.senderSsrc = senderSsrc;
		feedback.mediaSsrc = mMediaSsrc;
		feedback.baseSequence = uint16_t(base);
		feedback.feedbackCount = mFeedbackCount++;
		const int64_t end = std::min(last + 1, base + int64_t(MaxPerFeedback));
		optional<int64_t> reference;
		for (int64_t seq = base; seq < end; ++seq) {
			if (it != mArrivals.end() && it->first == seq) {
				if (!reference)
					reference = it->second - it->second % TransportFeedback::ReferenceUnitMicros;
				feedback.arrivals.push_back(it->second);
				++it;
			} else {
				feedback.arrivals.push_back(nullopt);
			}
		}
		if (!reference)
			continue; // nothing arrived in this stretch: the next packet tells it
		// Arrival times are given from reference time zero, which wraps with the 24-bit field.
		const int64_t wraps = *reference / TransportFeedback::ReferenceWrapMicros;
		feedback.referenceTime = uint32_t(*reference / TransportFeedback::ReferenceUnitMicros) & 0xFFFFFF;
		for (auto &arrival : feedback.arrivals)
			if (arrival)
				*arrival -= wraps * TransportFeedback::ReferenceWrapMicros;
		packets.push_back(feedback.build());
	}
	mArrivals.clear();
	mNextToReport = last + 1;
	return packets;
}

} // namespace rtc::impl
