// A snapshot of the transport's counters for the status line.
#pragma once

#include <cstdint>

namespace korvan {

struct TransportStats {
	// Encoded payload bytes since start (access unit sizes, not RTP or network bytes).
	uint64_t bytes_sent = 0;
	uint64_t bytes_received = 0;
	bool video_track_open = false;
	bool audio_track_open = false;
};

} // namespace korvan
