#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace duetcast {

// Classic token bucket: `burst` actions at once, then `per_second` on average.
class TokenBucket {
public:
	using TimePoint = std::chrono::steady_clock::time_point;

	TokenBucket(double burst, double per_second, TimePoint now = std::chrono::steady_clock::now());
	bool take(TimePoint now = std::chrono::steady_clock::now());
	// Seconds until the next token, for Retry-After.
	double wait_seconds() const;
	bool full(TimePoint now) const;
	bool has_token(TimePoint now);

private:
	void refill(TimePoint now);

	double burst_;
	double per_second_;
	double tokens_;
	TimePoint last_;
};

class RedisBuckets;

// One bucket per key (client address, user name), safe to share between threads. With `shared`
// (several instances on one Redis) the buckets live there, under `name`, so the instances share
// one budget; while Redis fails, the buckets in this process's memory stand in (a budget per
// instance rather than nobody let in).
class RateLimiter {
public:
	RateLimiter(double burst, double per_second, std::string name = {},
		    std::shared_ptr<RedisBuckets> shared = nullptr);
	// true when allowed; otherwise `retry_after` says how long to wait.
	bool allow(const std::string &key, double &retry_after);
	// For budgets spent only by failures: whether `key` has a token left, without taking it...
	bool check(const std::string &key, double &retry_after);
	// ...and taking one when the attempt failed.
	void charge(const std::string &key);

private:
	// Asks the shared buckets; nullopt when there are none or they failed (memory decides then).
	std::optional<bool> shared_take(const std::string &key, bool spend, double &retry_after) const;
	void prune(TokenBucket::TimePoint now);
	TokenBucket &bucket(const std::string &key, TokenBucket::TimePoint now);

	double burst_;
	double per_second_;
	std::mutex mutex_;
	std::unordered_map<std::string, TokenBucket> buckets_;
	std::size_t calls_ = 0;
	const std::string name_;
	const std::shared_ptr<RedisBuckets> shared_;
};

} // namespace duetcast
