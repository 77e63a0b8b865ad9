/*
 * Declares the in-process Relay, which finds a peer by room id and then by user id. It shares
 * ownership of an attached peer until that peer is detached, replaced or cleared.
 */
#pragma once

#include "relay.hpp"

#include <map>
#include <mutex>

namespace duetcast {

// Relay within one process: a table of rooms and their members' channels under one mutex.
class LocalRelay : public Relay {
public:
	std::shared_ptr<RelayPeer> attach(const std::string &room_id, const OnlineMember &member,
					  std::shared_ptr<RelayPeer> peer) override;
	bool detach(const std::string &room_id, const std::string &user_id, const RelayPeer *peer) override;
	bool send(const std::string &room_id, const std::string &user_id,
		  std::shared_ptr<const std::string> text) override;
	void disconnect(const std::string &room_id, const std::string &user_id, const std::string &reason) override;
	std::vector<OnlineMember> online(const std::string &room_id) override;
	std::vector<std::pair<std::string, std::string>> held() override;
	std::set<std::string> live_rooms() override;
	void close_all(const std::string &reason) override;
	void clear() override;

private:
	struct Channel {
		std::string username;
		std::shared_ptr<RelayPeer> peer;
	};
	using RoomChannels = std::map<std::string, Channel>; // by user id

	// Locks the mutex itself, so it must not be called with it held. The shared pointer keeps the
	// peer usable after the lock is gone.
	std::shared_ptr<RelayPeer> channel_of(const std::string &room_id, const std::string &user_id);

	std::mutex mutex_;
	// By room id; a room whose last channel detaches is erased.
	std::map<std::string, RoomChannels> rooms_;
};

} // namespace duetcast
