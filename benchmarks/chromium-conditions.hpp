// The path conditions of duetcast-network-bench as one table that the plug-in's run and the
// Chromium pair's run both read: a name and a schedule of changes to the lab's two directions.
// Forward is from the sending side (a) to the receiving side (b).
#pragma once

#include "support/netlab.hpp"

#include <string>
#include <vector>

namespace duetcast_bench {

struct PathChange {
	double at_s; // from the start of the measurement
	duetcast_test::Impairment forward, backward;
};

struct PathCondition {
	std::string name;
	std::vector<PathChange> changes; // the first at 0 s, set before the link is made
	double repeat_s = 0;             // the changes after the first repeat with this period; 0: once
	int links = 1;                   // links sharing the lab's path
};

// What a change means to the figures: a burst of loss ended, a cap came (or dropped), a cap rose.
struct PathMarks {
	bool burst_end = false;
	double cap_kbps = 0, lift_kbps = 0;
};

inline PathMarks marks_between(const duetcast_test::Impairment &before, const duetcast_test::Impairment &after)
{
	PathMarks marks;
	marks.burst_end = after.loss < before.loss;
	const auto rate = [](const duetcast_test::Impairment &i) { return i.rate_kbps > 0 ? i.rate_kbps : 1e12; };
	if (rate(after) < rate(before))
		marks.cap_kbps = after.rate_kbps;
	else if (rate(after) > rate(before))
		marks.lift_kbps = after.rate_kbps;
	return marks;
}

inline std::vector<PathCondition> path_conditions()
{
	using duetcast_test::Impairment;
	const auto path = [](double loss, double one_way_ms, double jitter_ms = 0, double reorder = 0) {
		Impairment i;
		i.loss = loss;
		i.delay_ms = one_way_ms;
		i.jitter_ms = jitter_ms;
		i.reorder = reorder;
		return i;
	};
	// A bottleneck with a queue of about 300 ms at 3 Mb/s, 10 ms each way.
	const auto capped = [](double kbps, double loss = 0, double one_way_ms = 10) {
		Impairment i;
		i.rate_kbps = kbps;
		i.queue_packets = 100;
		i.loss = loss;
		i.delay_ms = one_way_ms;
		return i;
	};
	const Impairment clean, rtt40 = path(0, 20), burst = path(0.10, 20), back = path(0, 10);
	return {
		// Loss: both ways impaired alike.
		{"clean", {{0, clean, clean}}},
		{"1 % loss, 40 ms RTT", {{0, path(0.01, 20), path(0.01, 20)}}},
		{"5 % loss, 100 ms RTT, 10 ms jitter", {{0, path(0.05, 50, 10), path(0.05, 50, 10)}}},
		{"10 % bursts 2 s of 10, 40 ms RTT", {{0, rtt40, rtt40}, {4, burst, burst}, {6, rtt40, rtt40}}, 10},
		{"1 % reordering, 40 ms RTT", {{0, path(0, 20, 0, 0.01), path(0, 20, 0, 0.01)}}},
		// Congestion: a bottleneck from the sender to the receiver; the feedback's way is free.
		{"4 Mb/s cap", {{0, capped(4000), back}}},
		{"cap 10 -> 3 Mb/s", {{0, capped(10000), back}, {8, capped(3000), back}}},
		{"cap 3 -> 20 Mb/s", {{0, capped(3000), back}, {5, capped(20000), back}}},
		{"4 Mb/s, 2 % loss, 60 ms RTT", {{0, capped(4000, 0.02, 30), path(0.02, 30)}}},
		{"two links sharing 10 Mb/s", {{0, capped(10000), back}}, 0, 2},
	};
}

} // namespace duetcast_bench
