#include "rate_limiter.hpp"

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

RateLimiter::RateLimiter(double burst, double per_second) : burst_(burst), per_second_(per_second) {}

TokenBucket &RateLimiter::bucket(const std::string &key, TokenBucket::TimePoint now)
{
	// Forget buckets that have refilled, so the table cannot grow without bound.
	if (++calls_ % 1024 == 0)
		prune(now);
	return buckets_.try_emplace(key, burst_, per_second_, now).first->second;
}

bool RateLimiter::allow(const std::string &key, double &retry_after)
{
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
