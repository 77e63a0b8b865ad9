#include "redis_buckets.hpp"

#include "log.hpp"

#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace duetcast {
namespace {

// A limiter must not hold up the request it guards for long: past this, memory decides.
constexpr auto command_timeout = std::chrono::milliseconds(500);
constexpr auto retry_after_failure = std::chrono::seconds(5);
constexpr auto failures_log_every = std::chrono::seconds(60);

const std::string key_prefix = "duetcast:rate:";

// KEYS: the bucket (a hash: tokens, at). ARGV: burst, per second, 1 to spend a token.
// Returns {1 or 0, seconds to the next token as text}. A bucket only looked at is not written.
const std::string take_script =
	"local t = redis.call('TIME') local now = tonumber(t[1]) + tonumber(t[2]) / 1000000"
	" local burst = tonumber(ARGV[1]) local rate = tonumber(ARGV[2])"
	" local saved = redis.call('HMGET', KEYS[1], 'tokens', 'at')"
	" local tokens = tonumber(saved[1]) or burst local at = tonumber(saved[2]) or now"
	" if now > at then tokens = math.min(burst, tokens + (now - at) * rate) else now = at end"
	" local allowed = tokens >= 1"
	" if allowed and ARGV[3] == '1' then"
	"  tokens = tokens - 1"
	"  redis.call('HSET', KEYS[1], 'tokens', string.format('%.17g', tokens), 'at', string.format('%.17g', now))"
	"  redis.call('PEXPIRE', KEYS[1], math.ceil((burst - tokens) / rate * 1000) + 1000)"
	" end"
	" local wait = 0 if tokens < 1 then wait = (1 - tokens) / rate end"
	" return {allowed and 1 or 0, string.format('%.6f', wait)}";

} // namespace

RedisBuckets::RedisBuckets(const std::string &url)
    : address_(RedisAddress::parse(url)),
      pool_([this] { return std::make_unique<RedisConnection>(address_, command_timeout); }),
      failures_log_(failures_log_every)
{
}

std::optional<RedisBuckets::Outcome> RedisBuckets::take(const std::string &key, double burst, double per_second,
							bool spend)
{
	{
		std::lock_guard<std::mutex> lock(mutex_);
		if (std::chrono::steady_clock::now() < retry_at_)
			return std::nullopt;
	}
	char numbers[2][32];
	std::snprintf(numbers[0], sizeof numbers[0], "%.17g", burst);
	std::snprintf(numbers[1], sizeof numbers[1], "%.17g", per_second);
	try {
		const RedisValue reply = pool_.with([&](RedisConnection &conn) {
			return conn.command({"EVAL", take_script, "1", key_prefix + key, numbers[0], numbers[1],
					     spend ? "1" : "0"});
		});
		if (reply.items.size() != 2)
			throw std::runtime_error("redis: unexpected reply to a rate-limit check");
		return Outcome{reply.items[0].integer == 1, std::stod(reply.items[1].text)};
	} catch (const std::exception &e) {
		std::size_t suppressed = 0;
		std::lock_guard<std::mutex> lock(mutex_);
		retry_at_ = std::chrono::steady_clock::now() + retry_after_failure;
		if (failures_log_.due(suppressed))
			Log::warn("rate_limit_fallback",
				  {{"what", e.what()}, {"suppressed", std::to_string(suppressed)}});
		return std::nullopt;
	}
}

} // namespace duetcast
