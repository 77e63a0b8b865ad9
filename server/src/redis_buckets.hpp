#pragma once

#include "connection_pool.hpp"
#include "log_throttle.hpp"
#include "redis_connection.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

namespace duetcast {

// Token buckets kept in Redis, so that every instance on it spends from one budget per key. Each
// check is one atomic script, timed by Redis' own clock (instances need not agree on the time);
// a bucket's key expires once it would be full again. Thread-safe; each call blocks its thread
// for one round trip at most (bounded by a short time-out). When Redis fails, calls answer
// nothing for a few seconds (the caller's own buckets decide), and the log says so at most once
// a minute: a Redis that hangs costs a request its time-out now and then, not every request.
class RedisBuckets {
public:
	struct Outcome {
		bool allowed = false;
		double wait_seconds = 0; // until the next token, when none is left
	};

	// Connects on first use. Throws std::runtime_error (without the password) for a bad URL.
	explicit RedisBuckets(const std::string &url);

	// Whether bucket `key` (burst, per_second) has a token; `spend` takes it when it does.
	// nullopt when Redis failed just now or a moment ago.
	std::optional<Outcome> take(const std::string &key, double burst, double per_second, bool spend);

private:
	const RedisAddress address_;
	ConnectionPool<RedisConnection> pool_;
	std::mutex mutex_;
	std::chrono::steady_clock::time_point retry_at_{}; // after a failure, nothing asked until then
	LogThrottle failures_log_;
};

} // namespace duetcast
