// The waits between attempts to bring back something lost (the signalling channel, the peer
// connection): doubling from a first wait up to a ceiling, each spread by a random share so that
// two sides that lost the same thing at once do not come back in step. Pure; one thread.
#pragma once

#include <cstdint>
#include <random>

namespace korvan {

class RetryBackoff {
public:
	// jitter: the share (0 to 1) a wait may lie above or below its nominal value.
	RetryBackoff(int first_ms, int ceiling_ms, double jitter = 0.2, uint32_t seed = std::random_device{}());

	// The wait before the next attempt, which it counts.
	int next_delay_ms();
	// The nominal wait of the attempt with this number (1 for the first), before jitter.
	int nominal_delay_ms(int attempt) const;
	// Attempts counted since the last reset.
	int attempts() const { return attempt_count; }
	// Back to the first wait, once what was lost is back.
	void reset() { attempt_count = 0; }

private:
	int first_ms;
	int ceiling_ms;
	double jitter;
	int attempt_count = 0;
	std::minstd_rand random;
};

} // namespace korvan
