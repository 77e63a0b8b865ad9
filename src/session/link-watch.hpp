// Tells when the peer connection is lost for good enough to start it anew. The transport's own
// states are not enough: an ICE agent without consent checks goes on saying "connected" through
// an outage or after the peer's address changed, so a connection that received nothing for a while
// counts as lost too. Short drops that heal by themselves stay below every limit. Pure; one thread;
// times in milliseconds on any monotonic clock.
#pragma once

#include <cstdint>
#include <string>

namespace korvan {

class LinkWatch {
public:
	// A connection that received nothing (media or reports) this long, after it had received.
	static constexpr int64_t kSilenceLimitMs = 4000;
	// "disconnected" this long; "failed" counts at once.
	static constexpr int64_t kDisconnectedLimitMs = 3000;
	// An attempt that has not connected this long after it began.
	static constexpr int64_t kAttemptLimitMs = 10000;
	// Observations further apart than this mean the watcher itself was held up (its thread busy):
	// a silence it did not see is not counted.
	static constexpr int64_t kObserverStallMs = 1500;

	enum class State { Connecting, Connected, Disconnected, Failed };
	// The transport's state names: "connected", "disconnected", "failed" and "closed" (counted as
	// disconnected); the rest mean an attempt under way.
	static State state_of(const std::string &name);

	// A new connection attempt begins (the transport started anew).
	void begin(int64_t now_ms);
	// The transport's latest state and its count of received bytes (any kind of packet).
	void observe(int64_t now_ms, State state, uint64_t bytes_received);

	bool lost(int64_t now_ms) const;
	// How long nothing has been received while connected; 0 when not connected.
	int64_t silent_ms(int64_t now_ms) const;
	State state() const { return current; }

private:
	State current = State::Connecting;
	int64_t state_since_ms = 0;
	int64_t begun_ms = 0;
	int64_t last_traffic_ms = 0;
	uint64_t last_bytes = 0;
	int64_t last_observed_ms = 0;
	bool traffic_seen = false;
};

} // namespace korvan
