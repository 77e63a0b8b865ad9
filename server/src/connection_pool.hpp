#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace duetcast {

// Idle connections to a database or cache server, kept for the next caller: each caller has one
// to itself while it works. A connection that broke (healthy() false) is dropped, not kept; a new
// one is opened whenever none is idle.
template <class Connection> class ConnectionPool {
public:
	explicit ConnectionPool(std::function<std::unique_ptr<Connection>()> open) : open_(std::move(open)) {}

	template <class Work> auto with(Work &&work)
	{
		auto [conn, reused] = take();
		try {
			auto result = work(*conn);
			give_back(std::move(conn));
			return result;
		} catch (...) {
			// A connection that lay idle may have died meanwhile (the server restarted): the
			// request never reached a server, so it is tried once more on a new connection.
			const bool stale = reused && !conn->healthy();
			give_back(std::move(conn));
			if (!stale)
				throw;
		}
		auto fresh = open_();
		auto result = work(*fresh);
		give_back(std::move(fresh));
		return result;
	}

private:
	// A connection, and whether it lay idle before.
	std::pair<std::unique_ptr<Connection>, bool> take()
	{
		{
			std::lock_guard<std::mutex> lock(mutex_);
			if (!idle_.empty()) {
				auto conn = std::move(idle_.back());
				idle_.pop_back();
				return {std::move(conn), true};
			}
		}
		return {open_(), false};
	}

	void give_back(std::unique_ptr<Connection> conn)
	{
		if (!conn->healthy())
			return;
		std::lock_guard<std::mutex> lock(mutex_);
		idle_.push_back(std::move(conn));
	}

	const std::function<std::unique_ptr<Connection>()> open_;
	std::mutex mutex_;
	std::vector<std::unique_ptr<Connection>> idle_;
};

} // namespace duetcast
