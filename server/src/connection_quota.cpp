/*
 * Counts the places held per key in a state block shared with the tickets; a ticket's deleter
 * gives its place back, so the last copy to go frees it, whichever thread drops it.
 */
#include "connection_quota.hpp"

namespace duetcast {

ConnectionQuota::ConnectionQuota(std::size_t limit) : limit_(limit) {}

ConnectionQuota::Ticket ConnectionQuota::try_acquire(const std::string &key)
{
	{
		std::lock_guard<std::mutex> lock(state_->mutex);
		std::size_t &count = state_->counts[key];
		if (count >= limit_)
			return nullptr;
		++count;
	}
	auto release = [state = state_, key](void *) {
		std::lock_guard<std::mutex> lock(state->mutex);
		// The last place given back erases the key, so the map does not fill up with past keys.
		if (auto it = state->counts.find(key); it != state->counts.end() && --it->second == 0)
			state->counts.erase(it);
	};
	// Any non-null pointer will do: only the deleter matters.
	return Ticket(static_cast<void *>(state_.get()), release);
}

std::size_t ConnectionQuota::held(const std::string &key)
{
	std::lock_guard<std::mutex> lock(state_->mutex);
	auto it = state_->counts.find(key);
	return it == state_->counts.end() ? 0 : it->second;
}

} // namespace duetcast
