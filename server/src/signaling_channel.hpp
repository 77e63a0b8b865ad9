#pragma once

#include "bounded_pool.hpp"
#include "rate_limiter.hpp"
#include "services.hpp"

#include <boost/json/object.hpp>

#include <memory>
#include <string>

namespace duetcast {

// The signalling protocol of one WebSocket connection, free of any networking: the session
// feeds it frames and it answers through the RelayPeer it was given (normally the session).
// Not thread-safe: the session calls it from one strand, off the network threads. Joining asks
// the store on that strand; relaying does not, so a database that hangs does not hold up the
// messages of members already joined: what else needs the store (why a message found nobody,
// marking the room active on leaving) goes to `store_work`, or is skipped when that is full.
class SignalingChannel {
public:
	enum class Verdict { Handle, Refused, Abuse };

	SignalingChannel(Services &services, BoundedPool &store_work, TokenGrant user, std::weak_ptr<RelayPeer> self);

	// Flood control, asked before each frame: Refused frames are answered with "rate-limited";
	// Abuse means the client kept sending far beyond its budget and should be disconnected.
	Verdict admit();
	void on_text(const std::string &text);
	void on_oversize();
	void on_binary();
	// The connection is gone; tells the other member if this was its current channel.
	void on_closed();

	const std::string &user_id() const { return user_.user_id; }
	bool joined() const { return !room_id_.empty(); }

private:
	void join(const boost::json::object &message);
	void relay(const std::string &type, const boost::json::object &message);
	void reply(const boost::json::object &message);
	void refuse(const char *code);
	void announce(const std::string &to_user_id, const OnlineMember &about, bool online);

	Services &services_;
	BoundedPool &store_work_;
	TokenGrant user_;
	std::weak_ptr<RelayPeer> self_;
	std::string room_id_;
	TokenBucket budget_;
	int refused_in_a_row_ = 0;
};

} // namespace duetcast
