#pragma once

#include <functional>
#include <memory>
#include <mutex>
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
		std::unique_ptr<Connection> conn = take();
		try {
			auto result = work(*conn);
			give_back(std::move(conn));
			return result;
		} catch (...) {
			give_back(std::move(conn));
			throw;
		}
	}

private:
	std::unique_ptr<Connection> take()
	{
		{
			std::lock_guard<std::mutex> lock(mutex_);
			if (!idle_.empty()) {
				auto conn = std::move(idle_.back());
				idle_.pop_back();
				return conn;
			}
		}
		return open_();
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
