// The sending side's bandwidth estimate on simulated paths: a sender that follows the estimate
// (at most its own rate) sends 30 frames a second in bursts of 1200-byte packets through a
// bottleneck with a bounded queue, random loss and a base delay; the receiver's real recorder
// writes the feedback, which is parsed back and handed to the estimator. A path may also stall the
// receiving side now and then, as a loaded machine does, which must not read as a queue.
#include "media/bandwidthestimator.hpp"
#include "media/transportfeedback.hpp"
#include "media/transportfeedbackrecorder.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <random>

using rtc::impl::BandwidthEstimator;
using rtc::impl::TransportFeedback;
using rtc::impl::TransportFeedbackRecorder;

namespace {

// An AIMD controller probes a little above the capacity before it backs off.
constexpr double Probing = 1.10;

struct Path {
	const char *name;
	double capacity; // bit/s; changes to `laterCapacity` at `changeAt`
	double loss = 0; // random, before the queue
	int64_t baseDelay = 20'000;
	int64_t maxQueue = 300'000; // queue delay beyond which packets are dropped
	double laterCapacity = 0;
	int64_t changeAt = 0;
	// A loaded machine: the receiving thread stalls this often (per second, on average) for up
	// to `stallMax`, and stamps what came in meanwhile when it wakes, all at once.
	double stallsPerSecond = 0;
	int64_t stallMax = 0;
};

struct Outcome {
	double minTarget = 1e12, maxTarget = 0; // over the last five seconds
	double finalTarget = 0;
	double meanTarget = 0;      // over the last five seconds
	double settleSeconds = -1;  // from when on the sent rate stayed within 10 % of the capacity
	double maxQueueMs = 0;      // over the last five seconds
	double reachedOwnRate = -1; // when the sent rate was back at the sender's own after a change
};

Outcome simulate(const Path &path, double ownRate, int64_t duration)
{
	BandwidthEstimator estimator;
	TransportFeedbackRecorder recorder;
	std::mt19937 random(7);
	std::uniform_real_distribution<double> chance(0, 1);
	std::deque<std::pair<int64_t, uint16_t>> inFlight; // arrival time, sequence number
	Outcome outcome;
	double rate = ownRate;
	int64_t linkFree = 0;
	int64_t stalledUntil = 0;
	std::uniform_int_distribution<int64_t> stallLength(1000, std::max<int64_t>(path.stallMax, 1000));
	uint16_t sequence = 0;
	for (int64_t now = 0; now < duration; now += 1000) {
		if (now >= stalledUntil && chance(random) < path.stallsPerSecond / 1000)
			stalledUntil = now + stallLength(random);
		const double capacity = path.changeAt > 0 && now >= path.changeAt ? path.laterCapacity : path.capacity;
		if (now % 33'000 == 0) {
			auto frame = size_t(rate / 8 / 30);
			while (frame > 0) {
				const size_t size = std::min<size_t>(frame, 1200);
				frame -= size;
				estimator.onPacketSent(sequence, now, size);
				const int64_t start = std::max(now, linkFree);
				if (chance(random) >= path.loss && start - now <= path.maxQueue) {
					linkFree = start + int64_t(double(size) * 8 / capacity * 1e6);
					inFlight.emplace_back(linkFree + path.baseDelay, sequence);
				}
				++sequence;
			}
		}
		while (now >= stalledUntil && !inFlight.empty() && inFlight.front().first <= now) {
			recorder.onPacket(inFlight.front().second, std::max(inFlight.front().first, stalledUntil), 1);
			inFlight.pop_front();
		}
		if (now % 50'000 == 0)
			for (const auto &packet : recorder.take(2)) {
				auto feedback = TransportFeedback::Parse(packet.data(), packet.size());
				EXPECT_TRUE(feedback);
				if (auto target = estimator.onFeedback(*feedback, now + path.baseDelay))
					rate = std::min(ownRate, double(*target));
			}
		if (path.changeAt > 0 && now >= path.changeAt && rate >= ownRate && outcome.reachedOwnRate < 0)
			outcome.reachedOwnRate = double(now) / 1e6;
		if (outcome.settleSeconds < 0 && rate <= Probing * capacity)
			outcome.settleSeconds = double(now) / 1e6;
		else if (rate > Probing * capacity)
			outcome.settleSeconds = -1;
		if (now >= duration - 5'000'000) {
			const double target = estimator.targetBitrate().value_or(0);
			outcome.minTarget = std::min(outcome.minTarget, target);
			outcome.maxTarget = std::max(outcome.maxTarget, target);
			outcome.meanTarget += target / 5000;
			outcome.maxQueueMs =
				std::max(outcome.maxQueueMs, double(std::max<int64_t>(0, linkFree - now)) / 1000);
		}
	}
	outcome.finalTarget = estimator.targetBitrate().value_or(0);
	return outcome;
}

struct Case {
	Path path;
	double ownRate;
	int64_t duration;
	double lowest, highest; // bounds for the target's low and mean over the last five seconds, bit/s
	double settleWithin;    // seconds; 0: not checked
};

TEST(BandwidthEstimator, FollowsWhatThePathCarries)
{
	const Case cases[] = {
		{{"3 Mb/s cap under a 12 Mb/s sender", 3e6}, 12e6, 20'000'000, 1.5e6, 3.0e6, 3.0},
		{{"1 Mb/s cap, 60 ms base round trip", 1e6, 0, 30'000}, 12e6, 20'000'000, 0.5e6, 1.0e6, 3.0},
		{{"cap drops from 10 to 3 Mb/s", 10e6, 0, 20'000, 300'000, 3e6, 5'000'000},
		 8e6,
		 25'000'000,
		 1.5e6,
		 3.0e6,
		 5.0 + 3.0},
		{{"4 Mb/s cap with 2 % loss", 4e6, 0.02, 30'000}, 12e6, 20'000'000, 2.0e6, 4.0e6, 3.0},
		{{"3 Mb/s cap, receiving thread stalls", 3e6, 0, 20'000, 300'000, 0, 0, 2, 250'000},
		 12e6,
		 20'000'000,
		 2.4e6,
		 3.0e6,
		 4.0},
		{{"free path", 100e6}, 12e6, 15'000'000, 12e6, 100e6, 0},
		{{"free path, receiving thread stalls", 100e6, 0, 20'000, 300'000, 0, 0, 2, 250'000},
		 12e6,
		 15'000'000,
		 12e6,
		 100e6,
		 0},
		{{"free path, 5 % random loss", 100e6, 0.05}, 12e6, 15'000'000, 10e6, 100e6, 0},
		{{"free path, 25 % random loss", 100e6, 0.25}, 12e6, 15'000'000, 0.1e6, 4e6, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.path.name);
		const auto outcome = simulate(c.path, c.ownRate, c.duration);
		std::printf("%-38s target %5.2f-%5.2f Mb/s (mean %5.2f), settled after %.2f s, queue up to %.0f ms\n",
			    c.path.name, outcome.minTarget / 1e6, outcome.maxTarget / 1e6, outcome.meanTarget / 1e6,
			    outcome.settleSeconds, outcome.maxQueueMs);
		EXPECT_GE(outcome.minTarget, c.lowest);
		EXPECT_LE(outcome.meanTarget, c.highest);
		EXPECT_LE(outcome.maxTarget, Probing * c.highest);
		EXPECT_LE(outcome.maxQueueMs, 150);
		if (c.settleWithin > 0) {
			EXPECT_GE(outcome.settleSeconds, 0);
			EXPECT_LE(outcome.settleSeconds, c.settleWithin);
		}
	}
}

TEST(BandwidthEstimator, ClimbsBackWhenACapLifts)
{
	const Path path{"cap lifts from 3 to 20 Mb/s", 3e6, 0, 20'000, 300'000, 20e6, 10'000'000};
	const auto outcome = simulate(path, 12e6, 40'000'000);
	std::printf("%-38s back at 12 Mb/s %.1f s after the cap lifted\n", path.name, outcome.reachedOwnRate - 10.0);
	EXPECT_GE(outcome.reachedOwnRate, 10.0);
	// Faster than 8 % a second once well past the old cap: about 11 s.
	EXPECT_LE(outcome.reachedOwnRate, 10.0 + 15.0);
}

TEST(BandwidthEstimator, IgnoresFeedbackAboutPacketsItDidNotSend)
{
	BandwidthEstimator estimator;
	TransportFeedback feedback;
	feedback.baseSequence = 100;
	feedback.arrivals = {int64_t(1000), int64_t(2000), rtc::nullopt};
	EXPECT_FALSE(estimator.onFeedback(feedback, 0));
	for (uint16_t seq = 100; seq < 103; ++seq)
		estimator.onPacketSent(seq, seq * 1000, 1000);
	estimator.onFeedback(feedback, 10'000);
	// The same feedback again (a duplicate) counts nothing twice.
	const double loss = estimator.lossFraction();
	const auto acked = estimator.ackedBitrate();
	estimator.onFeedback(feedback, 20'000);
	EXPECT_EQ(estimator.lossFraction(), loss);
	EXPECT_EQ(estimator.ackedBitrate(), acked);
}

} // namespace
