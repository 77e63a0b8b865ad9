// Turns the path's target bitrate into the rate of the sender's video encoder: never above the
// chosen profile's rate, never below a floor, raised at most once a second (the estimate probes
// upwards in small steps, and each change costs the encoder a reconfiguration), lowered at once
// (a queue is building on the path). Audio and packet headers keep a fixed share. Pure: the
// caller hands in the time; not thread-safe.
#pragma once

#include <cstdint>

namespace korvan {

class RateGovernor {
public:
	static constexpr int floor_kbps = 300;
	// Opus at 96 kb/s and the RTP, SRTP and UDP headers of both streams.
	static constexpr int audio_share_kbps = 128;
	static constexpr uint64_t raise_interval_ns = 1000000000ull;

	explicit RateGovernor(int profile_kbps);

	// The rate the encoder is to switch to, in kb/s; 0 to leave it as it is (no change worth a
	// reconfiguration, or a raise sooner than a second after the last change).
	int on_target(uint32_t target_bps, uint64_t now_ns);

	int current_kbps() const { return current; }
	int profile_kbps() const { return profile; }

private:
	const int profile;
	int current;
	uint64_t last_change_ns = 0;
};

} // namespace korvan
