/*
 * Numbers the open connections and holds them weakly, so being listed here keeps none of them
 * alive.
 */
#include "connections.hpp"

#include <vector>

namespace duetcast {

std::uint64_t Connections::add(std::weak_ptr<Closable> connection)
{
	std::lock_guard<std::mutex> lock(mutex_);
	open_.emplace(++next_, std::move(connection));
	return next_;
}

void Connections::remove(std::uint64_t id)
{
	std::lock_guard<std::mutex> lock(mutex_);
	open_.erase(id);
}

void Connections::shutdown_all()
{
	// Declared outside the locked block: dropping a last reference can run a destructor that calls
	// remove() and locks again.
	std::vector<std::shared_ptr<Closable>> alive;
	{
		std::lock_guard<std::mutex> lock(mutex_);
		for (const auto &entry : open_)
			if (auto c = entry.second.lock())
				alive.push_back(std::move(c));
	}
	for (const auto &c : alive)
		c->shutdown();
}

std::size_t Connections::size()
{
	std::lock_guard<std::mutex> lock(mutex_);
	return open_.size();
}

} // namespace duetcast
