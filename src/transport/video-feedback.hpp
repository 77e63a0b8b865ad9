// The key-frame half of RTCP feedback for one connection's H.264, as a link at the tail of a video
// track's handler chain (it then sees raw packets both ways):
// - receiving: asks the peer for a key frame (PLI, RFC 4585 6.3.1) when a gap in the received
//   sequence is not filled by retransmission within a round trip plus a margin, when the stream
//   starts without a key frame, or when asked to (a decoder error). While no key frame has come,
//   the request is repeated, never more often than once per max(round trip, 100 ms);
// - sending: tells when the peer asks for a key frame of ours (PLI or FIR, RFC 5104 4.3.1);
// - the round trip, from our sender reports and the peer's receiver reports (RFC 3550 6.4.1).
//
// Reads the packets itself, so it works the same over any WebRTC library with this chain
// interface. Library threads call it; the callbacks run outside its lock and must not throw.
#pragma once

#include <rtc/mediahandler.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace korvan {

class VideoFeedback final : public rtc::MediaHandler {
public:
	using Clock = std::chrono::steady_clock;

	struct Counters {
		std::atomic<uint64_t> requests_sent{0};     // PLIs this side sent
		std::atomic<uint64_t> requests_received{0}; // PLIs and FIRs the peer sent
		std::atomic<int64_t> round_trip_us{0};      // 0 until measured
	};

	// peer_asked: the peer wants a key frame of ours. counters may be shared by the watchers of
	// one connection's tracks, so that one measured round trip serves them all.
	VideoFeedback(std::shared_ptr<Counters> counters, std::function<void()> peer_asked);

	void incoming(rtc::message_vector &messages, const rtc::message_callback &send) override;
	void outgoing(rtc::message_vector &messages, const rtc::message_callback &send) override;

	// Any thread: the picture is broken (a decoder error); a request goes out with the next
	// received packet, within the usual spacing.
	void picture_broken();
	// Any thread: whether packets of the received frame with this RTP timestamp are still missing
	// (lost, and not retransmitted yet). The depacketizer hands such a frame on with the NAL units
	// that did arrive; the picture it gives is damaged.
	bool frame_damaged(uint32_t rtp_timestamp);
	// Removes peer_asked; once this returns it is not running and never runs again.
	void detach();

	// The spacing of requests and the time a gap may stay open, from the round trip.
	static Clock::duration request_spacing(Clock::duration round_trip);
	static Clock::duration gap_deadline(Clock::duration round_trip);

private:
	struct Received {
		uint32_t ssrc;
		uint16_t seq;
		uint32_t timestamp;
		bool key_frame_start; // carries an IDR slice or a sequence parameter set
		bool marker;          // the last packet of its frame
	};
	// The frames a missing packet may belong to: the one before the gap unless it had ended, and
	// the one after it.
	struct Suspects {
		uint32_t before, after;
		bool before_open;
	};

	void on_rtp(const Received &packet, Clock::time_point now);
	void on_rtcp(const std::byte *data, size_t size, Clock::time_point now, bool &peer_asked_now);
	Clock::duration round_trip() const;

	const std::shared_ptr<Counters> counters;
	// Held while peer_asked runs, so that detach can wait for it.
	std::mutex callback_mutex;
	std::function<void()> peer_asked;
	std::atomic<bool> broken_flag{false};

	std::mutex mutex;
	bool started = false;
	uint32_t media_ssrc = 0;
	int64_t highest = 0;
	// Time spent receiving: each packet counts at most max_step since the one before, so that a
	// pause of this reader (a busy machine) does not age a gap whose late packet waits in the
	// queue right behind the ones read after the pause.
	Clock::duration receiving{0};
	Clock::time_point last_packet{};
	// Missing sequence numbers (unwrapped) and the receiving time when the gap was seen.
	std::map<int64_t, Clock::duration> missing;
	// Missing sequence numbers (unwrapped) by the frames they may belong to; kept after
	// retransmission gave up, until the sequence has moved on far.
	std::map<int64_t, Suspects> unfilled;
	uint32_t highest_timestamp = 0;
	bool highest_marker = false;
	bool waiting_for_key_frame = false;
	Clock::time_point last_request{};
	// Our recent sender reports: the middle 32 bits of their NTP time and when they left.
	std::map<uint32_t, Clock::time_point> reports_sent;
};

} // namespace korvan
