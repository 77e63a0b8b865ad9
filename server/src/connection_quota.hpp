#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace duetcast {

// At most `limit` open things per key (a user, a client address). A place is held by the
// returned ticket and given back when the ticket goes.
class ConnectionQuota {
public:
	using Ticket = std::shared_ptr<void>;

	explicit ConnectionQuota(std::size_t limit);
	// nullptr when the key already holds `limit` places.
	Ticket try_acquire(const std::string &key);
	std::size_t held(const std::string &key);

private:
	struct State {
		std::mutex mutex;
		std::map<std::string, std::size_t> counts;
	};

	std::size_t limit_;
	// Tickets may outlive the quota's owner during teardown, so they share the state.
	std::shared_ptr<State> state_ = std::make_shared<State>();
};

} // namespace duetcast
