#include "signaling_channel.hpp"

#include "log.hpp"
#include "secrets.hpp"

#include <boost/json.hpp>

namespace json = boost::json;

namespace duetcast {

SignalingChannel::SignalingChannel(Services &services, BoundedPool &store_work, TokenGrant user,
				   std::weak_ptr<RelayPeer> self)
    : services_(services), store_work_(store_work), user_(std::move(user)), self_(std::move(self)),
      budget_(services.config.ws_burst, services.config.ws_per_second)
{
}

SignalingChannel::Verdict SignalingChannel::admit()
{
	if (budget_.take()) {
		refused_in_a_row_ = 0;
		return Verdict::Handle;
	}
	// A client that keeps going after a whole burst of refusals is not a confused plug-in.
	return ++refused_in_a_row_ > services_.config.ws_burst ? Verdict::Abuse : Verdict::Refused;
}

void SignalingChannel::reply(const json::object &message)
{
	if (auto self = self_.lock())
		self->deliver(std::make_shared<const std::string>(json::serialize(message)));
}

void SignalingChannel::refuse(const char *code)
{
	reply({{"type", "error"}, {"code", code}});
}

void SignalingChannel::on_oversize()
{
	refuse("message-too-large");
}

void SignalingChannel::on_binary()
{
	refuse("binary-not-supported");
}

void SignalingChannel::on_text(const std::string &text)
{
	json::error_code ec;
	json::value value = json::parse(text, ec);
	if (ec || !value.is_object())
		return refuse("invalid-json");
	const json::object &message = value.as_object();
	const auto *type = message.if_contains("type");
	if (!type || !type->is_string())
		return refuse("invalid-message");
	const std::string kind(type->as_string());
	if (kind == "join")
		return join(message);
	if (kind == "offer" || kind == "answer" || kind == "ice-candidate")
		return relay(kind, message);
	refuse("unknown-type");
}

void SignalingChannel::join(const json::object &message)
{
	const auto *token = message.if_contains("room_token");
	if (!token || !token->is_string())
		return refuse("invalid-message");
	const auto grant = services_.store->find_token(
		TokenKind::Room, Secrets::token_digest(std::string(token->as_string())), services_.clock->now());
	// A room token is bound to one member: someone else's token does not open the room.
	if (!grant || grant->user_id != user_.user_id)
		return refuse("invalid-room-token");
	if (!room_id_.empty() && room_id_ != grant->room_id)
		return refuse("already-joined");

	const bool rejoin = room_id_ == grant->room_id;
	room_id_ = grant->room_id;
	if (!rejoin) {
		const OnlineMember me{user_.user_id, user_.username};
		auto self = self_.lock();
		if (auto replaced = services_.relay->attach(room_id_, me, self))
			replaced->close("replaced by a newer connection");
		// A removal that committed after the token was looked up sent its close before this
		// channel could be found: look again, now that a close would reach it.
		if (!services_.store->is_member(room_id_, user_.user_id)) {
			services_.relay->detach(room_id_, user_.user_id, self.get());
			room_id_.clear();
			return refuse("invalid-room-token");
		}
		services_.store->touch_room(room_id_, services_.clock->now());
		Log::info("signaling_joined", {{"room_id", room_id_}, {"user_id", user_.user_id}});
	}
	reply({{"type", "joined"}, {"room_id", room_id_}});
	if (rejoin)
		return;
	// The member already there learns of the newcomer, and the newcomer of the member already
	// there: a side that reconnects after the other joined would otherwise never hear of it.
	for (const auto &other : services_.relay->online(room_id_)) {
		if (other.user_id == user_.user_id)
			continue;
		announce(other.user_id, OnlineMember{user_.user_id, user_.username}, true);
		announce(user_.user_id, other, true);
	}
}

void SignalingChannel::announce(const std::string &to_user_id, const OnlineMember &about, bool online)
{
	json::object presence{
		{"type", "presence"}, {"user_id", about.user_id}, {"username", about.username}, {"online", online}};
	services_.relay->send(room_id_, to_user_id, std::make_shared<const std::string>(json::serialize(presence)));
}

void SignalingChannel::relay(const std::string &type, const json::object &message)
{
	if (room_id_.empty())
		return refuse("not-joined");
	const auto *to = message.if_contains("to_user_id");
	if (!to || !to->is_string())
		return refuse("invalid-message");
	const std::string to_user_id(to->as_string());
	const auto *payload = message.if_contains("payload");
	if (!payload || !payload->is_object())
		return refuse("invalid-payload");
	if (to_user_id == user_.user_id)
		return refuse("invalid-target");

	json::object out{{"type", type},
			 {"from_user_id", user_.user_id},
			 {"from_username", user_.username},
			 {"payload", *payload}};
	if (services_.relay->send(room_id_, to_user_id, std::make_shared<const std::string>(json::serialize(out))))
		return;
	// Only the other member of this room may be addressed; say which rule the message broke.
	// The store is asked off this strand, and the answer goes straight to the client.
	const bool asked = store_work_.try_post([&services = services_, room_id = room_id_, to_user_id, self = self_,
						 user_id = user_.user_id] {
		auto peer = self.lock();
		if (!peer)
			return;
		try {
			const bool member = services.store->is_member(room_id, to_user_id);
			peer->deliver(std::make_shared<const std::string>(json::serialize(
				json::object{{"type", "error"}, {"code", member ? "peer-offline" : "not-in-room"}})));
		} catch (const std::exception &e) {
			// As on the channel's own strand: a failing store ends this connection only.
			Log::error("signaling_failed", {{"user_id", user_id}, {"what", e.what()}});
			peer->close("server error");
		}
	});
	if (!asked)
		refuse("peer-offline");
}

void SignalingChannel::on_closed()
{
	if (room_id_.empty())
		return;
	auto self = self_.lock();
	if (!services_.relay->detach(room_id_, user_.user_id, self.get()))
		return;
	Log::info("signaling_left", {{"room_id", room_id_}, {"user_id", user_.user_id}});
	// A room's activity only delays its expiry: when the database is stuck, it can wait.
	store_work_.try_post([&services = services_, room_id = room_id_, now = services_.clock->now()] {
		services.store->touch_room(room_id, now);
	});
	for (const auto &other : services_.relay->online(room_id_))
		announce(other.user_id, OnlineMember{user_.user_id, user_.username}, false);
}

} // namespace duetcast
