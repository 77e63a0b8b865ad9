#include "sender/rate-governor.hpp"

#include <algorithm>
#include <cstdlib>

namespace korvan {

namespace {

// Headers of the video packets themselves (about 5 % at 1200-byte packets).
constexpr double video_payload_share = 0.95;
// Smaller steps are noise of the estimate, not worth a reconfiguration.
constexpr double min_step = 0.02;

} // namespace

RateGovernor::RateGovernor(int profile_kbps) : profile(std::max(profile_kbps, floor_kbps)), current(profile) {}

int RateGovernor::on_target(uint32_t target_bps, uint64_t now_ns)
{
	const double wanted = double(target_bps) * video_payload_share / 1000.0 - audio_share_kbps;
	const int next = std::clamp(static_cast<int>(wanted), floor_kbps, profile);
	if (next == current)
		return 0;
	const bool raise = next > current;
	if (raise && last_change_ns != 0 && now_ns - last_change_ns < raise_interval_ns)
		return 0;
	// The profile's rate and the floor are always reached, however small the step.
	if (next != profile && next != floor_kbps && std::abs(next - current) < min_step * current)
		return 0;
	current = next;
	last_change_ns = now_ns;
	return current;
}

} // namespace korvan
