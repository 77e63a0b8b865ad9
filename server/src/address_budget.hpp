#pragma once

#include "rate_limiter.hpp"

#include <array>
#include <memory>
#include <string>

namespace duetcast {

// A rate limit charged to a client address and to the networks it lies in. An IPv6 client counts
// as its /64, but one site (a /48) holds 65,536 of those, so its /56 and /48 are charged as well,
// each with a larger budget: a /56 is one customer's few networks, a /48 one site. An IPv4
// address is one bucket. Safe to share between threads, like RateLimiter.
class AddressBudget {
public:
	// The budget of one address (IPv4) or /64; the wider networks get multiples of it. `name` and
	// `shared` as for RateLimiter: with shared buckets, every network's budget is one for all
	// instances.
	AddressBudget(double burst, double per_second, const std::string &name = {},
		      const std::shared_ptr<RedisBuckets> &shared = nullptr);

	// How many budgets of one /64 a /56 and a /48 get.
	static constexpr double customer_share = 2;
	static constexpr double site_share = 4;

	// Every attempt costs: true, taking a token from each network's bucket, when each has one.
	bool allow(const std::string &prefix, const std::string &address, double &retry_after);
	// Budgets spent only by failures: whether each network of `address` (its buckets named
	// `prefix` + network) has a token left...
	bool check(const std::string &prefix, const std::string &address, double &retry_after);
	// ...and taking one from each when the attempt failed.
	void charge(const std::string &prefix, const std::string &address);

private:
	// Indexed as ClientAddress::networks lists them: /64 (or IPv4), /56, /48.
	std::array<RateLimiter, 3> limiters_;
};

} // namespace duetcast
