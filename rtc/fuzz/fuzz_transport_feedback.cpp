// Transport feedback from anywhere: the parser, the builder on what it parsed (the packet it
// writes must read back the same), and the sending side's estimator fed with it.
#include "media/bandwidthestimator.hpp"
#include "media/transportfeedback.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	using rtc::impl::TransportFeedback;
	const auto *bytes = reinterpret_cast<const std::byte *>(data);
	auto parsed = TransportFeedback::Parse(bytes, size);
	if (!parsed)
		return 0;

	const auto rebuilt = parsed->build();
	auto again = TransportFeedback::Parse(rebuilt.data(), rebuilt.size());
	if (!again || again->baseSequence != parsed->baseSequence || again->arrivals != parsed->arrivals ||
	    again->referenceTime != parsed->referenceTime)
		std::abort();

	// Every sequence number the feedback names was sent, 1 ms apart.
	rtc::impl::BandwidthEstimator estimator;
	for (size_t i = 0; i < parsed->arrivals.size(); ++i)
		estimator.onPacketSent(uint16_t(parsed->baseSequence + i), int64_t(i) * 1000, 1200);
	estimator.onFeedback(*parsed, int64_t(parsed->arrivals.size()) * 1000);
	estimator.onFeedback(*parsed, int64_t(parsed->arrivals.size()) * 2000);
	return 0;
}
