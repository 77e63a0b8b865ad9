// Places received sound on OBS's clock so that it never arrives behind OBS's audio mix.
//
// OBS mixes every audio source on one timeline and, when a source hands it sound for a moment the
// mix has already passed, raises its global audio buffering for good: every source of the program,
// stream and recording included, is delayed from then on. Sound from the network arrives with
// jitter, after stalls and with gaps, and the sender's clock drifts against ours, so a mapping fixed
// once at the first packet falls behind. This timeline keeps each block a little ahead of the
// moment it arrives instead:
// - blocks follow one another as the sender's times say; a gap in them (sound that never came) is
//   kept, and one shorter than OBS's smoothing step, which OBS would close up, is to be filled;
// - a block that would land behind the mix restarts the timeline a step ahead (a short silence);
// - while every block of a second arrived well ahead of its place, one block is dropped, which
//   brings the sound back towards the picture.
// Not thread-safe: the decoder calls it under its own mutex.
#pragma once

#include <cstdint>
#include <optional>

class AudioTimeline {
public:
	// A block that would start more than this before the moment it arrives lands behind the mix.
	static constexpr int64_t kLateLimitNs = 10'000'000;
	// How far ahead of its arrival a (re)started timeline places its block.
	static constexpr int64_t kStartLeadNs = 20'000'000;
	// OBS treats a step smaller than this as continuous sound and ignores it, so a restart jumps at
	// least this far past the end of the previous block.
	static constexpr int64_t kObsSmoothingNs = 70'000'000;
	// A sender time this far off the expected one is a new stream: start over.
	static constexpr int64_t kDiscontinuityNs = 1'000'000'000;
	// Window over which the smallest lead is watched, and the lead above which a block is dropped.
	static constexpr int64_t kLeadWindowNs = 1'000'000'000;
	static constexpr int64_t kMaxLeadNs = 50'000'000;

	struct Counters {
		uint64_t placed = 0;
		uint64_t restarts = 0; // the timeline (re)started: the first block, a late block, a new stream
		uint64_t dropped = 0;  // dropped to shorten the lead, or repeated/old blocks
	};

	struct Placement {
		uint64_t start_ns = 0;
		// Silence to hand OBS right before the block, for a gap OBS would otherwise close up.
		uint64_t gap_ns = 0;
	};

	// Where on the OBS clock (nanoseconds) a block of duration_ns, whose sender media time is
	// seconds, starts; nothing when the block is to be dropped. now_ns is the OBS clock at arrival.
	std::optional<Placement> place(double seconds, uint64_t duration_ns, uint64_t now_ns);

	// Sender media time at which the next block is expected; nothing before the first block.
	std::optional<double> expected_seconds() const;

	const Counters &counters() const { return count; }

private:
	uint64_t restart(uint64_t now_ns);

	bool started = false;
	uint64_t next_ns = 0;        // OBS time right after the last placed block
	double next_seconds = 0.0;   // sender time right after the last block
	int64_t window_min_lead = 0; // smallest lead seen in the current window
	uint64_t window_start_ns = 0;
	Counters count;
};
