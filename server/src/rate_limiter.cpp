#include "rate_limiter.hpp"

#include "redis_buckets.hpp"

#include <algorithm>

namespace duetcast {

TokenBucket::TokenBucket(double burst, double per_second, TimePoint now)
    : burst_(burst), per_second_(per_second), tokens_(burst), last_(now)
{
}

void TokenBucket::refill(TimePoint now)
{
	const double elapsed = std::chrono::duration<double>(now - last_).count();
	if (elapsed > 0) {
		tokens_ = std::min(burst_, tokens_ + elapsed * per_second_);
		last_ = now;
	}
}

bool TokenBucket::take(TimePoint now)
{
	refill(now);
	if (tokens_ < 1.0)
		return false;
	tokens_ -= 1.0;
	return true;
}

double TokenBucket::wait_seconds() const
{
	return tokens_ >= 1.0 ? 0.0 : (1.0 - tokens_) / per_second_;
}

bool TokenBucket::has_token(TimePoint now)
{
	refill(now);
	return tokens_ >= 1.0;
}

bool TokenBucket::full(TimePoint now) const
{
	const double elapsed = std::chrono::duration<double>(now - last_).count();
	return tokens_ + elapsed * per_second_ >= burst_;
}

RateLimiter::RateLimiter(double burst, double per_second, std::string name, std::shared_ptr<RedisBuckets> shared)
    : burst_(burst), per_second_(per_second), name_(std::move(name)), shared_(std::move(shared))
{
}

std::optional<bool> RateLimiter::shared_take(const std::string &key, bool spend, double &retry_after) const
{
	if (!shared_)
		return std::nullopt;
	const auto outcome = shared_->take(name_ + ":" + key, burst_, per_second_, spend);
	if (!outcome)
		return std::nullopt;
	if (!outcome->allowed)
		retry_after = std::max(retry_after, outcome->wait_seconds);
	return outcome->allowed;
}

TokenBucket &RateLimiter::bucket(const std::string &key, TokenBucket::TimePoint now)
{
	// Forget buckets that have refilled, so the table cannot grow without bound.
	if (++calls_ % 1024 == 0)
		prune(now);
	return buckets_.try_emplace(key, burst_, per_second_, now).first->second;
}

bool RateLimiter::allow(const std::string &key, double &retry_after)
{
	if (const auto shared = shared_take(key, true, retry_after))
		return *shared;
	const auto now = std::chrono::steady_clock::now();
	std::lock_guard<std::mutex> lock(mutex_);
	TokenBucket &b = bucket(key, now);
	if (b.take(now))
		return true;
	retry_after = b.wait_seconds();
	return false;
}

bool RateLimiter::check(const std::string &key, double &retry_after)
{
	if (const auto shared = shared_take(key, false, retry_after))
		return *shared;
	const auto now = std::chrono::steady_clock::now();
	std::lock_guard<std::mutex> lock(mutex_);
	TokenBucket &b = bucket(key, now);
	if (b.has_token(now))
		return true;
	retry_after = std::max(retry_after, b.wait_seconds());
	return false;
}

void RateLimiter::charge(const std::string &key)
{
	double ignored = 0;
	if (shared_take(key, true, ignored).has_value())
		return;
	const auto now = std::chrono::steady_clock::now();
	std::lock_guard<std::mutex> lock(mutex_);
	bucket(key, now).take(now);
}

void RateLimiter::prune(TokenBucket::TimePoint now)
{
	for (auto it = buckets_.begin(); it != buckets_.end();)
		it = it->second.full(now) ? buckets_.erase(it) : std::next(it);
}

} // namespace duetcast
