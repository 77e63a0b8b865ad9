#include "remote/audio-timeline.hpp"

#include <algorithm>
#include <cmath>

std::optional<AudioTimeline::Placement> AudioTimeline::place(double seconds, uint64_t duration_ns, uint64_t now_ns)
{
	if (!std::isfinite(seconds))
		seconds = next_seconds;
	const auto duration = static_cast<int64_t>(duration_ns);

	uint64_t start = 0;
	uint64_t gap = 0;
	int64_t step_ns = 0;
	if (started) {
		step_ns = std::llround((seconds - next_seconds) * 1e9);
		if (step_ns <= -kDiscontinuityNs || step_ns >= kDiscontinuityNs) {
			started = false;
		} else if (step_ns < -duration / 2) {
			// A repeated or late reordered block: its moment has been played already.
			count.dropped++;
			return std::nullopt;
		}
	}

	if (!started) {
		start = restart(now_ns);
		gap = 0;
	} else {
		// Within half a block the sender's times are rounding. A larger step is sound that never
		// came: it keeps its place, and OBS, which would close a short gap up, gets it as silence.
		if (step_ns >= duration / 2) {
			start = next_ns + static_cast<uint64_t>(step_ns);
			if (step_ns < kObsSmoothingNs)
				gap = static_cast<uint64_t>(step_ns);
		} else {
			start = next_ns;
		}
		const int64_t lead = static_cast<int64_t>(start - now_ns);
		if (lead < -kLateLimitNs) {
			start = std::max(now_ns + kStartLeadNs, next_ns + kObsSmoothingNs + 1'000'000);
			gap = 0;
			count.restarts++;
			window_start_ns = now_ns;
			window_min_lead = static_cast<int64_t>(start - now_ns);
		} else if (now_ns - window_start_ns >= static_cast<uint64_t>(kLeadWindowNs)) {
			const bool ahead_all_window = std::min(window_min_lead, lead) > kMaxLeadNs;
			window_start_ns = now_ns;
			window_min_lead = lead;
			if (ahead_all_window) {
				next_seconds = seconds + static_cast<double>(duration_ns) / 1e9;
				count.dropped++;
				return std::nullopt;
			}
		} else {
			window_min_lead = std::min(window_min_lead, lead);
		}
	}

	next_ns = start + duration_ns;
	next_seconds = seconds + static_cast<double>(duration_ns) / 1e9;
	count.placed++;
	return Placement{start, gap};
}

uint64_t AudioTimeline::restart(uint64_t now_ns)
{
	started = true;
	count.restarts++;
	window_start_ns = now_ns;
	window_min_lead = kStartLeadNs;
	return now_ns + kStartLeadNs;
}

std::optional<double> AudioTimeline::expected_seconds() const
{
	if (!started)
		return std::nullopt;
	return next_seconds;
}
