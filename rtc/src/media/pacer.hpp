// The pacer: spreads outgoing RTP packets over time at a multiple of the path's target bitrate,
// so that a key frame's hundred packets reach a narrow path as a steady stream rather than one
// burst that overflows its queue. Audio leaves at once and retransmissions go ahead of queued
// video. Without a target (no estimate, or a peer without transport-cc) nothing is held.
//
// A budget of bytes refills at the pacing rate; a packet may leave while the budget is positive.
// The budget does not build up while nothing waits, beyond one interval's worth, so an idle
// moment never turns into a burst. The queue is bounded: a packet that waited longer than
// `maxQueueMicros` is dropped rather than sent late, and past `maxPackets` the oldest video is
// dropped (the receiver asks again, or for a key frame). Sending a backlog faster instead would
// only overflow the narrow path it came from: the sender is held to the target anyway.
// Retransmissions are bounded too: one already waiting is not held twice (a receiver repeats
// its NACK while the first answer waits), and over any second they take at most
// `retransmissionShare` of the target; past that they are dropped, as a storm of them on a full
// path would only fill it further.
//
// Pure: no clock, no thread, no I/O (times are handed in, in microseconds); not thread-safe.
// Its owner serializes the calls and sends what take() returns in that order.
#pragma once

#include "rtc/common.hpp"

#include <deque>
#include <map>
#include <utility>

namespace rtc::impl {

class Pacer {
public:
	enum class Kind { Audio, Video };

	struct Config {
		double factor = 2.5;                // pacing rate over the target bitrate
		int64_t intervalMicros = 5'000;     // how often the owner should call take() while held
		int64_t maxCatchUpMicros = 100'000; // what a late call may make up for
		int64_t maxQueueMicros = 1'000'000; // most a packet may wait
		size_t maxPackets = 4096;           // hard bound on what is held
		double retransmissionShare = 0.5;   // of the target, over any second
	};

	Pacer() : Pacer(Config()) {}
	explicit Pacer(Config config);

	// The target bitrate in bit/s; nullopt stops pacing (take() then gives all it holds).
	void setTargetBitrate(optional<unsigned int> bitrate, int64_t nowMicros);
	bool active() const { return mTarget.has_value(); }

	// Holds one RTP packet. A packet whose sequence number is not newer than one seen before on
	// its SSRC is a retransmission.
	void enqueue(binary packet, Kind kind, int64_t nowMicros);

	// The packets that may leave at `nowMicros`, in the order to send them: audio first, then
	// retransmissions, then video, each in the order they came.
	std::vector<binary> take(int64_t nowMicros);

	// When take() will next have something to give; nullopt when nothing is held.
	optional<int64_t> nextSendMicros() const;

	size_t queuedPackets() const { return mAudio.size() + mRetransmissions.size() + mVideo.size(); }
	size_t queuedBytes() const { return mQueuedBytes; }
	// Packets dropped past the bounds, and retransmissions refused (already held, or over their share).
	size_t droppedPackets() const { return mDropped; }
	size_t refusedRetransmissions() const { return mRefused; }
	// The rate packets leave at, in bit/s (0 while not pacing).
	double pacingBitrate() const { return mTarget ? mConfig.factor * double(*mTarget) : 0; }

private:
	struct Held {
		binary packet;
		int64_t since;
	};

	void dropStale(int64_t nowMicros);
	bool isRetransmission(const binary &packet);
	// Whether a retransmission may be held: not already waiting, and within its share.
	bool admitRetransmission(const binary &packet, int64_t nowMicros);
	void refill(int64_t nowMicros);
	void pop(std::deque<Held> &queue, std::vector<binary> &out);
	void dropOldestVideo();

	const Config mConfig;
	optional<unsigned int> mTarget;
	std::deque<Held> mAudio, mRetransmissions, mVideo;
	size_t mQueuedBytes = 0;
	size_t mDropped = 0;
	size_t mRefused = 0;
	std::deque<std::pair<int64_t, size_t>> mRetransmitted; // admitted over the last second: time, size
	double mBudgetBytes = 0;
	optional<int64_t> mLastRefill;
	std::map<uint32_t, uint16_t> mNewestSequence; // per SSRC
};

} // namespace rtc::impl
