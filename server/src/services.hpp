#pragma once

#include "address_budget.hpp"
#include "clock.hpp"
#include "config.hpp"
#include "password_hasher.hpp"
#include "rate_limiter.hpp"
#include "redis_buckets.hpp"
#include "relay.hpp"
#include "static_files.hpp"
#include "store.hpp"
#include "turn_credentials.hpp"

#include <memory>

namespace duetcast {

// What request handlers share: configuration, time, state and the helpers built from them.
struct Services {
	Services(Config config_in, std::shared_ptr<Store> store_in, std::shared_ptr<Relay> relay_in,
		 std::shared_ptr<Clock> clock_in)
	    : config(std::move(config_in)), clock(std::move(clock_in)), store(std::move(store_in)),
	      relay(std::move(relay_in)), hasher(config.hash_strength),
	      turn(config.turn_secret, config.turn_credential_ttl),
	      shared_buckets(config.relay_url.empty() ? nullptr : std::make_shared<RedisBuckets>(config.relay_url)),
	      login_limiter(config.login_burst, config.login_per_second, "login", shared_buckets),
	      login_fail_limiter(config.login_fail_burst, config.login_fail_per_second, "login-fail", shared_buckets),
	      registration_limiter(config.registration_total_burst, config.registration_total_per_second,
				   "registration-total", shared_buckets),
	      room_limiter(config.room_burst, config.room_per_second, "room", shared_buckets),
	      join_fail_limiter(config.join_fail_burst, config.join_fail_per_second, "join-fail", shared_buckets),
	      join_fail_address_limiter(config.join_fail_burst, config.join_fail_per_second, "join-fail-address",
					shared_buckets),
	      join_fail_total_limiter(config.join_fail_total_burst, config.join_fail_total_per_second,
				      "join-fail-total", shared_buckets),
	      credential_limiter(config.credential_burst, config.credential_per_second, "credential", shared_buckets),
	      pages(config.page_dir.empty() ? StaticFiles::installed_folder() : std::filesystem::path(config.page_dir))
	{
	}

	const Config config;
	std::shared_ptr<Clock> clock;
	std::shared_ptr<Store> store;
	std::shared_ptr<Relay> relay;
	PasswordHasher hasher;
	TurnCredentials turn;
	// With a Redis relay, where the rate limits below keep their buckets: one budget for all instances.
	const std::shared_ptr<RedisBuckets> shared_buckets;
	AddressBudget login_limiter;             // every login and registration, per client address
	AddressBudget login_fail_limiter;        // failed logins, per account and client address
	RateLimiter registration_limiter;        // registrations of the whole instance (one key)
	RateLimiter room_limiter;                // room calls, per account
	RateLimiter join_fail_limiter;           // failed joins, per account
	AddressBudget join_fail_address_limiter; // failed joins, per client address
	RateLimiter join_fail_total_limiter;     // failed joins of the whole instance (one key)
	RateLimiter credential_limiter;          // signalling tokens and TURN credentials, per account and kind
	const StaticFiles pages;                 // the guest page, read at start-up
};

} // namespace duetcast
