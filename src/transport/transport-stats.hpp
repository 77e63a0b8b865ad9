// A snapshot of the transport's counters for the status line.
#pragma once

#include <cstdint>

namespace korvan {

// Which way the selected candidate pair runs.
enum class LinkPath { Unknown, Direct, Relayed };

struct TransportStats {
	// Encoded payload bytes since start (access unit sizes, not RTP or network bytes).
	uint64_t bytes_sent = 0;
	uint64_t bytes_received = 0;
	// Every byte the connection received (media, reports, handshakes): it moves while the peer is
	// there, even when no media comes.
	uint64_t network_bytes_received = 0;
	// Every byte the connection put on the wire: media with its headers, retransmissions, reports.
	uint64_t network_bytes_sent = 0;
	bool video_track_open = false;
	bool audio_track_open = false;
	LinkPath path = LinkPath::Unknown;
	// The round trip the connection measured last (the library's own figure where it keeps one, the
	// RTCP reports' otherwise); -1 before the first.
	int rtt_ms = -1;
	// Key frames this side asked the peer for (PLI), and the peer's requests of ours (PLI, FIR).
	uint64_t key_frame_requests_sent = 0;
	uint64_t key_frame_requests_received = 0;
	// The bitrate (bit/s) the path is estimated to carry for everything this side sends; 0 while
	// there is no estimate (none yet, a peer without transport-cc, or a library without it).
	uint32_t target_bitrate = 0;
	// The share of this side's packets the peer reported lost in its last receiver report (the
	// worst of this side's streams), 0 to 1; -1 before the first report, or with a library that
	// does not tell.
	double loss_fraction = -1.0;
};

} // namespace korvan
