/*
 * Tracks which user holds which channel in which room, and passes text to them. A room is in the
 * table only while it has a channel: attach() creates it and detach() removes it with its last
 * one, which live_rooms() relies on. Peers are called through shared pointers copied under the
 * lock and used after its release.
 */
#include "local_relay.hpp"

namespace duetcast {

std::shared_ptr<RelayPeer> LocalRelay::attach(const std::string &room_id, const OnlineMember &member,
					      std::shared_ptr<RelayPeer> peer)
{
	std::lock_guard<std::mutex> lock(mutex_);
	Channel &channel = rooms_[room_id][member.user_id];
	// A user has one channel per room, so a second attach takes the place of the first. The old
	// peer, or nullptr, is returned because nothing here closes it.
	std::shared_ptr<RelayPeer> replaced = std::move(channel.peer);
	channel = Channel{member.username, std::move(peer)};
	return replaced;
}

bool LocalRelay::detach(const std::string &room_id, const std::string &user_id, const RelayPeer *peer)
{
	std::lock_guard<std::mutex> lock(mutex_);
	auto room = rooms_.find(room_id);
	if (room == rooms_.end())
		return false;
	auto channel = room->second.find(user_id);
	// A replaced channel may detach late: comparing peers keeps it from removing its successor,
	// and false tells the caller that nothing was removed.
	if (channel == room->second.end() || channel->second.peer.get() != peer)
		return false;
	room->second.erase(channel);
	if (room->second.empty())
		rooms_.erase(room);
	return true;
}

std::shared_ptr<RelayPeer> LocalRelay::channel_of(const std::string &room_id, const std::string &user_id)
{
	std::lock_guard<std::mutex> lock(mutex_);
	auto room = rooms_.find(room_id);
	if (room == rooms_.end())
		return nullptr;
	auto channel = room->second.find(user_id);
	return channel == room->second.end() ? nullptr : channel->second.peer;
}

bool LocalRelay::send(const std::string &room_id, const std::string &user_id, std::shared_ptr<const std::string> text)
{
	// Delivered outside the lock: deliver() only queues, but never call out while holding it.
	auto target = channel_of(room_id, user_id);
	if (!target)
		return false;
	target->deliver(std::move(text));
	return true;
}

void LocalRelay::disconnect(const std::string &room_id, const std::string &user_id, const std::string &reason)
{
	// The channel detaches itself once closed, telling the others it went offline.
	if (auto target = channel_of(room_id, user_id))
		target->close(reason);
}

std::vector<OnlineMember> LocalRelay::online(const std::string &room_id)
{
	std::lock_guard<std::mutex> lock(mutex_);
	std::vector<OnlineMember> out;
	auto room = rooms_.find(room_id);
	if (room != rooms_.end())
		for (const auto &[user_id, channel] : room->second)
			out.push_back(OnlineMember{user_id, channel.username});
	return out;
}

std::vector<std::pair<std::string, std::string>> LocalRelay::held()
{
	std::lock_guard<std::mutex> lock(mutex_);
	std::vector<std::pair<std::string, std::string>> out;
	for (const auto &[room_id, channels] : rooms_)
		for (const auto &entry : channels)
			out.emplace_back(room_id, entry.first);
	return out;
}

std::set<std::string> LocalRelay::live_rooms()
{
	std::lock_guard<std::mutex> lock(mutex_);
	std::set<std::string> out;
	for (const auto &entry : rooms_)
		out.insert(entry.first);
	return out;
}

void LocalRelay::close_all(const std::string &reason)
{
	// The peers are closed from a copy, because a closing peer may call detach(), which locks the
	// mutex and changes the maps.
	std::vector<std::shared_ptr<RelayPeer>> peers;
	{
		std::lock_guard<std::mutex> lock(mutex_);
		for (const auto &room : rooms_)
			for (const auto &channel : room.second)
				peers.push_back(channel.second.peer);
	}
	for (const auto &peer : peers)
		peer->close(reason);
}

void LocalRelay::clear()
{
	// Outlives the lock, so any peer destroyed with the old table goes while the mutex is free.
	std::map<std::string, RoomChannels> dropped;
	{
		std::lock_guard<std::mutex> lock(mutex_);
		dropped.swap(rooms_);
	}
}

} // namespace duetcast
