/*
 * Keeps a running total of the bytes in many queues and condemns the largest ones when it passes
 * the limit. enroll() hands out a Place holding an id into entries_; its add() and remove() adjust
 * that entry and its destructor erases it. total_ is the sum over entries not condemned, and
 * mutex_ guards both.
 */
#include "outbox_budget.hpp"

#include "log.hpp"

#include <vector>

namespace duetcast {

OutboxBudget::OutboxBudget(std::size_t limit) : limit_(limit) {}

std::unique_ptr<OutboxBudget::Place> OutboxBudget::enroll(const std::shared_ptr<OutboxBudget> &budget, Drop drop)
{
	std::lock_guard<std::mutex> lock(budget->mutex_);
	const std::uint64_t id = ++budget->next_id_;
	budget->entries_[id].drop = std::move(drop);
	return std::make_unique<Place>(budget, id);
}

std::size_t OutboxBudget::total() const
{
	std::lock_guard<std::mutex> lock(mutex_);
	return total_;
}

bool OutboxBudget::add(std::uint64_t id, std::size_t bytes)
{
	// Copies of the callbacks, because an entry may be erased as soon as the lock is released.
	std::vector<Drop> victims;
	bool keep = true;
	{
		std::lock_guard<std::mutex> lock(mutex_);
		auto found = entries_.find(id);
		// A condemned queue has already left total_, so its later bytes are not counted.
		if (found == entries_.end() || found->second.condemned)
			return true;
		found->second.bytes += bytes;
		total_ += bytes;
		// Over budget only when many queues are long at once, so a scan costs nothing in normal running.
		while (total_ > limit_) {
			auto largest = entries_.end();
			for (auto it = entries_.begin(); it != entries_.end(); ++it)
				if (!it->second.condemned &&
				    (largest == entries_.end() || it->second.bytes > largest->second.bytes))
					largest = it;
			if (largest == entries_.end() || largest->second.bytes == 0)
				break;
			// With a limit of 100 and queues of 60, 30 and 20, the total is 110: the 60 goes, 50
			// remains and the loop ends.
			largest->second.condemned = true;
			total_ -= largest->second.bytes;
			if (largest->first == id)
				keep = false;
			else
				victims.push_back(largest->second.drop);
		}
	}
	if (!victims.empty())
		Log::warn("signaling_outbox_budget", {{"queues_dropped", std::to_string(victims.size())}});
	for (auto &drop : victims)
		drop();
	return keep;
}

void OutboxBudget::remove(std::uint64_t id, std::size_t bytes)
{
	std::lock_guard<std::mutex> lock(mutex_);
	auto found = entries_.find(id);
	if (found == entries_.end())
		return;
	// Capped at what the entry holds, so the unsigned counters cannot wrap below zero.
	const std::size_t taken = std::min(bytes, found->second.bytes);
	found->second.bytes -= taken;
	if (!found->second.condemned)
		total_ -= taken;
}

void OutboxBudget::leave(std::uint64_t id)
{
	std::lock_guard<std::mutex> lock(mutex_);
	auto found = entries_.find(id);
	if (found == entries_.end())
		return;
	if (!found->second.condemned)
		total_ -= found->second.bytes;
	entries_.erase(found);
}

OutboxBudget::Place::~Place()
{
	budget_->leave(id_);
}

bool OutboxBudget::Place::add(std::size_t bytes)
{
	return budget_->add(id_, bytes);
}

void OutboxBudget::Place::remove(std::size_t bytes)
{
	budget_->remove(id_, bytes);
}

} // namespace duetcast
