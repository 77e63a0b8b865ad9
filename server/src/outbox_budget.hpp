#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace duetcast {

// Bytes queued for slow readers across the whole process. Each connection's own limit bounds one
// reader; this bounds many of them together (one attacker's many sockets, each just under its
// limit). When a queue grows the total past the budget, the largest queue is given up: that is
// where a reader that stopped reading is, and it frees the most.
//
// Threads: every call may come from any thread. A drop callback is called without the lock held,
// at most once per place, from the thread whose add() went over; it must only hand the drop on
// (post to the connection's strand) and must not throw.
class OutboxBudget {
public:
	using Drop = std::function<void()>;

	explicit OutboxBudget(std::size_t limit);

	// A queue's place in the budget, given back when the place goes.
	class Place {
	public:
		Place(std::shared_ptr<OutboxBudget> budget, std::uint64_t id) : budget_(std::move(budget)), id_(id) {}
		~Place();
		Place(const Place &) = delete;
		Place &operator=(const Place &) = delete;

		// Counts bytes queued here. false when this very queue has to go (the caller drops it
		// itself; its callback is not called).
		bool add(std::size_t bytes);
		// Counts bytes written out (or dropped).
		void remove(std::size_t bytes);

	private:
		std::shared_ptr<OutboxBudget> budget_;
		std::uint64_t id_;
	};

	// `budget` must be owned by a shared_ptr: places keep it alive.
	static std::unique_ptr<Place> enroll(const std::shared_ptr<OutboxBudget> &budget, Drop drop);
	std::size_t total() const;
	std::size_t limit() const { return limit_; }

private:
	struct Entry {
		std::size_t bytes = 0;
		bool condemned = false; // chosen to go; its bytes no longer count
		Drop drop;
	};

	bool add(std::uint64_t id, std::size_t bytes);
	void remove(std::uint64_t id, std::size_t bytes);
	void leave(std::uint64_t id);

	const std::size_t limit_;
	mutable std::mutex mutex_;
	std::unordered_map<std::uint64_t, Entry> entries_;
	std::size_t total_ = 0;
	std::uint64_t next_id_ = 0;
};

} // namespace duetcast
