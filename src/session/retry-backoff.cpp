/*
 * Computes growing waits: next_delay_ms counts the attempt, takes its capped nominal wait and
 * spreads that at random.
 */
#include "retry-backoff.hpp"

#include <algorithm>
#include <cmath>

namespace korvan {

RetryBackoff::RetryBackoff(int first_ms, int ceiling_ms, double jitter, uint32_t seed)
    : first_ms(std::max(1, first_ms)), ceiling_ms(std::max(first_ms, ceiling_ms)), jitter(std::clamp(jitter, 0.0, 1.0)),
      random(seed)
{
}

int RetryBackoff::nominal_delay_ms(int attempt) const
{
	// Doubling stops at the ceiling long before the shift could overflow.
	double wait = first_ms;
	for (int i = 1; i < attempt && wait < ceiling_ms; i++)
		wait *= 2.0;
	// From 1000 with a ceiling of 30000: 1000, 2000, 4000, 8000, 16000, then 30000.
	return int(std::min<double>(wait, ceiling_ms));
}

int RetryBackoff::next_delay_ms()
{
	attempt_count++;
	const double nominal = nominal_delay_ms(attempt_count);
	std::uniform_real_distribution<double> spread(-jitter, jitter);
	// Jitter follows the cap, so 0.2 can stretch 30000 to about 36000.
	return std::max(1, int(std::lround(nominal * (1.0 + spread(random)))));
}

} // namespace korvan
