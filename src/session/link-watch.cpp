/*
 * Judges a link by how long ago the attempt began, the state changed and bytes last arrived. begin
 * resets these times and observe moves them on; lost and silent_ms only compare them with the
 * caller's time, so observe has to run first for a current answer.
 */
#include "link-watch.hpp"

#include <algorithm>

namespace korvan {

LinkWatch::State LinkWatch::state_of(const std::string &name)
{
	if (name == "connected")
		return State::Connected;
	if (name == "disconnected" || name == "closed")
		return State::Disconnected;
	if (name == "failed")
		return State::Failed;
	return State::Connecting;
}

void LinkWatch::begin(int64_t now_ms)
{
	*this = LinkWatch();
	begun_ms = state_since_ms = last_traffic_ms = last_observed_ms = now_ms;
}

void LinkWatch::observe(int64_t now_ms, State state, uint64_t bytes_received)
{
	if (state != current) {
		// Silence is counted from the moment of connecting, not from the attempt's start.
		if (state == State::Connected)
			last_traffic_ms = now_ms;
		current = state;
		state_since_ms = now_ms;
	}
	// After a gap of 5000 ms without new bytes, at most 1500 ms of silence is counted.
	if (now_ms - last_observed_ms > kObserverStallMs)
		last_traffic_ms = std::max(last_traffic_ms, now_ms - kObserverStallMs);
	last_observed_ms = now_ms;
	if (bytes_received != last_bytes) {
		last_bytes = bytes_received;
		last_traffic_ms = now_ms;
		traffic_seen = true;
	}
}

bool LinkWatch::lost(int64_t now_ms) const
{
	switch (current) {
	case State::Failed:
		return true;
	case State::Disconnected:
		return now_ms - state_since_ms >= kDisconnectedLimitMs;
	case State::Connected:
		// Two sides that both send nothing have nothing to lose.
		return traffic_seen && now_ms - last_traffic_ms >= kSilenceLimitMs;
	// Measured from begin, so falling back to this state later does not restart the ten seconds.
	case State::Connecting:
		return now_ms - begun_ms >= kAttemptLimitMs;
	}
	return false;
}

int64_t LinkWatch::silent_ms(int64_t now_ms) const
{
	return current == State::Connected ? now_ms - last_traffic_ms : 0;
}

} // namespace korvan
