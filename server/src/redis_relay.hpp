#pragma once

#include "relay.hpp"

#include <functional>
#include <memory>

namespace duetcast {

// The relay of several service instances sharing one Redis. Channels stay in the instance that
// holds their socket; Redis keeps who is online where (entries that expire unless the holding
// instance refreshes them, so a crashed instance's members drop out) and carries frames and
// closes to the instance holding the addressee, over pub/sub. Calls that reach Redis block the
// calling thread briefly (bounded by a time-out): call them from the worker pool, never from
// the network threads; close_all() and clear() stay within the process.
class RedisRelay : public Relay {
public:
	// Throws std::runtime_error (without the password) when Redis cannot be reached.
	explicit RedisRelay(const std::string &url);
	~RedisRelay() override;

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

	// Renews this instance's online entries now (its own thread does so every few seconds).
	// `between`, when given, runs after the entries were read and before Redis gets them: where
	// a test puts a detach that races the refresh.
	void refresh(const std::function<void()> &between = {});
	void clear() override;

private:
	class Impl;
	std::unique_ptr<Impl> impl_;
};

} // namespace duetcast
