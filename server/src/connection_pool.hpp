#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <poll.h>

namespace duetcast {

// Whether an idle connection's socket is still open: an idle connection has nothing to read, so
// anything there (the end of the stream, a reset) means the server hung up.
inline bool idle_socket_open(int fd)
{
	pollfd probe{fd, POLLIN, 0};
	return fd >= 0 && ::poll(&probe, 1, 0) == 0;
}

// Idle connections to a database or cache server, kept for the next caller: each caller has one
// to itself while it works. An idle connection is probed (alive()) before it is used, and one
// that died meanwhile (the server restarted) is replaced by a new one before anything is sent. A
// call that fails once sent is never run again: the server may have done it already (a relayed
// frame would arrive twice, a single-use invite be saved back after its use). A connection that
// broke (healthy() false) is dropped, not kept.
template <class Connection> class ConnectionPool {
public:
	explicit ConnectionPool(std::function<std::unique_ptr<Connection>()> open) : open_(std::move(open)) {}

	template <class Work> auto with(Work &&work)
	{
		auto conn = take();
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
			while (!idle_.empty()) {
				auto conn = std::move(idle_.back());
				idle_.pop_back();
				if (conn->alive())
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
