// The path conditions of duetcast-network-bench as one table that the plug-in's run and the
// Chromium pair's run both read: a name and a schedule of changes to the lab's two directions.
#pragma once

#include "support/netlab.hpp"

#include <vector>

namespace duetcast_bench {

struct Step {
	double at_s;                       // from the start of the measurement
	duetcast_test::Impairment forward; // side a to b: the measured pictures' way
	duetcast_test::Impairment back;    // side b to a: reports, feedback, key frame requests
};

struct Condition {
	const char *name;
	std::vector<Step> schedule; // the first at 0 s, set before the link is made
	double repeat_s = 0;        // the schedule after its first step starts over this often; 0: once
	int links = 1;              // links sharing the lab's path
};

// What a step means to the figures: a burst of loss ended, a cap came (or dropped), a cap rose.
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

inline Step both(double at_s, const duetcast_test::Impairment &path)
{
	return {at_s, path, path};
}

// A bottleneck on the pictures' way; the way back only has the delay.
inline Step capped(double at_s, double bps, double rtt_ms)
{
	using duetcast_test::Impairment;
	return {at_s, Impairment::round_trip(rtt_ms).capped(bps), Impairment::round_trip(rtt_ms)};
}

// The conditions, in the order they run.
inline const std::vector<Condition> &bench_conditions()
{
	using duetcast_test::Impairment;
	const Impairment rtt40 = Impairment::round_trip(40);
	static const std::vector<Condition> conditions = {
		{"clean", {both(0, Impairment::none())}},
		{"1 % loss, 40 ms RTT", {both(0, rtt40.lossy(0.01))}},
		{"5 % loss, 100 ms RTT, 10 ms jitter", {both(0, Impairment::round_trip(100).lossy(0.05).jittery(10))}},
		{"10 % bursts 2 s of 10, 40 ms RTT", {both(0, rtt40), both(4, rtt40.lossy(0.10)), both(6, rtt40)}, 10},
		{"1 % reordering, 40 ms RTT", {both(0, rtt40.reordering(0.01))}},
		{"4 Mb/s cap from the start", {capped(0, 4e6, 40)}},
		{"cap drops from 10 to 3 Mb/s", {capped(0, 10e6, 40), capped(10, 3e6, 40)}},
		{"cap lifts from 3 to 20 Mb/s", {capped(0, 3e6, 40), capped(10, 20e6, 40)}},
		{"4 Mb/s cap, 2 % loss, 60 ms RTT",
		 {{0, Impairment::round_trip(60).capped(4e6).lossy(0.02), Impairment::round_trip(60)}}},
		{"two links, one 10 Mb/s bottleneck", {capped(0, 10e6, 40)}, 0, 2},
	};
	return conditions;
}

} // namespace duetcast_bench
