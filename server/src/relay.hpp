#pragma once

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace duetcast {

// A connected signalling client as the relay sees it. Both calls are thread-safe and never block.
class RelayPeer {
public:
	virtual ~RelayPeer() = default;
	virtual void deliver(std::shared_ptr<const std::string> text) = 0;
	virtual void close(const std::string &reason) = 0;
};

struct OnlineMember {
	std::string user_id;
	std::string username;
};

// Who is connected to which room and the delivery of frames to them: within this process, or
// through Redis pub/sub across every instance that uses it (chosen by the relay setting).
class Relay {
public:
	virtual ~Relay() = default;

	// Makes `peer` the user's channel in the room; returns the channel it replaced, if any.
	virtual std::shared_ptr<RelayPeer> attach(const std::string &room_id, const OnlineMember &member,
						  std::shared_ptr<RelayPeer> peer) = 0;
	// Removes `peer` if it is still the user's channel; true when it was.
	virtual bool detach(const std::string &room_id, const std::string &user_id, const RelayPeer *peer) = 0;
	// false when the user has no channel in the room.
	virtual bool send(const std::string &room_id, const std::string &user_id,
			  std::shared_ptr<const std::string> text) = 0;
	// Closes the user's channel in the room, if any (the user no longer belongs there).
	virtual void disconnect(const std::string &room_id, const std::string &user_id, const std::string &reason) = 0;
	virtual std::vector<OnlineMember> online(const std::string &room_id) = 0;
	// The (room id, user id) of every channel this process holds.
	virtual std::vector<std::pair<std::string, std::string>> held() = 0;
	virtual std::set<std::string> live_rooms() = 0;
	virtual void close_all(const std::string &reason) = 0;
	// Drops every channel without a word to anyone: for the end of the process, once the
	// network loop no longer runs.
	virtual void clear() = 0;
};

} // namespace duetcast
