#include "redis_relay.hpp"

#include "connection_pool.hpp"
#include "local_relay.hpp"
#include "log.hpp"
#include "redis_connection.hpp"
#include "secrets.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace duetcast {
namespace {

using namespace std::chrono_literals;

// An instance that stops refreshing (it crashed) has its members shown offline after this.
constexpr auto presence_ttl = 15s;
constexpr auto refresh_every = 5s;
// No Redis call holds a worker longer than this.
constexpr auto command_timeout = 2s;
// The subscription carries nothing for long stretches: after this much silence it is asked for a
// PING, and without an answer in as long again it counts as lost (a partition that kept the
// socket open, a Redis that froze) and is made anew.
constexpr auto subscription_silence = 2s;
// Reconnecting: after this pause, doubled after each failure up to the cap.
constexpr auto resubscribe_first = 250ms;
constexpr auto resubscribe_cap = 8s;
// A detached channel's entry cannot be brought back by a refresh that was already on its way:
// longer than any such refresh can take (a command's time-out) and as long as an entry lives.
constexpr auto tombstone_ttl = presence_ttl;

const std::string key_prefix = "duetcast:";
const std::string live_key = key_prefix + "live";
const std::string instance_channel = key_prefix + "instance:";

std::string online_key(const std::string &room_id)
{
	return key_prefix + "online:" + room_id;
}

// Marks one channel (room, user, owner tag) as detached.
std::string tombstone_key(const std::string &room_id, const std::string &user_id, const std::string &tag)
{
	return key_prefix + "gone:" + room_id + "\n" + user_id + "\n" + tag;
}

// Who is online in a room: a hash, user id -> "instance\nserial\nexpiry_ms\nusername". The serial
// tells one channel of an instance from the next, so a late detach never removes its successor.
// Expiry is judged by Redis' own clock: instances need not agree on the time.
const std::string lua_now = "local function now() local t = redis.call('TIME')"
			    " return tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000) end ";
const std::string lua_parse = "local function parse(v) if not v then return nil end"
			      " return string.match(v, '^([^\\n]*)\\n[^\\n]*\\n([^\\n]*)\\n(.*)$') end ";

// KEYS: online hash, live set. ARGV: user, owner tag, ttl ms, username, room.
// Returns the instance that held the user's channel until now, if it was still alive.
const std::string attach_script =
	lua_now + lua_parse +
	"local n = now() local old = redis.call('HGET', KEYS[1], ARGV[1])"
	" redis.call('HSET', KEYS[1], ARGV[1], ARGV[2] .. '\\n' .. string.format('%d', n + ARGV[3]) .. '\\n' .. "
	"ARGV[4])"
	" redis.call('PEXPIRE', KEYS[1], ARGV[3]) redis.call('ZADD', KEYS[2], n + ARGV[3], ARGV[5])"
	" local instance, expiry = parse(old)"
	" if instance and tonumber(expiry) > n then return instance end return false";

// KEYS: online hash, live set, the channel's tombstone. ARGV: user, owner tag, ttl ms, username,
// room. Keeps an entry alive if it is still this channel's (or came back after a Redis restart);
// 0 when another took it or the channel was detached meanwhile.
const std::string refresh_script =
	lua_now +
	"if redis.call('EXISTS', KEYS[3]) == 1 then return 0 end"
	" local n = now() local v = redis.call('HGET', KEYS[1], ARGV[1])"
	" if v and string.sub(v, 1, #ARGV[2] + 1) ~= ARGV[2] .. '\\n' then return 0 end"
	" redis.call('HSET', KEYS[1], ARGV[1], ARGV[2] .. '\\n' .. string.format('%d', n + ARGV[3]) .. '\\n' .. "
	"ARGV[4])"
	" redis.call('PEXPIRE', KEYS[1], ARGV[3]) redis.call('ZADD', KEYS[2], n + ARGV[3], ARGV[5]) return 1";

// KEYS: online hash, the channel's tombstone. ARGV: user, owner tag, tombstone ttl ms. 1 when
// the entry was this channel's and is gone.
const std::string detach_script = "redis.call('SET', KEYS[2], '1', 'PX', ARGV[3])"
				  " local v = redis.call('HGET', KEYS[1], ARGV[1])"
				  " if v and string.sub(v, 1, #ARGV[2] + 1) == ARGV[2] .. '\\n' then"
				  " redis.call('HDEL', KEYS[1], ARGV[1]) return 1 end return 0";

// KEYS: online hash. ARGV: user, channel prefix, message. The number of instances that got the
// message (0 when the holder is gone), -1 when the user is not online.
const std::string send_script = lua_now + lua_parse +
				"local instance, expiry = parse(redis.call('HGET', KEYS[1], ARGV[1]))"
				" if not instance or tonumber(expiry) <= now() then return -1 end"
				" return redis.call('PUBLISH', ARGV[2] .. instance, ARGV[3])";

// KEYS: online hash. Flat list of user id, username for the live entries.
const std::string online_script = lua_now + lua_parse +
				  "local n = now() local out = {} local all = redis.call('HGETALL', KEYS[1])"
				  " for i = 1, #all, 2 do local instance, expiry, name = parse(all[i + 1])"
				  " if instance and tonumber(expiry) > n then"
				  " table.insert(out, all[i]) table.insert(out, name) end end return out";

// KEYS: live set. Rooms some instance holds a channel of.
const std::string live_script =
	lua_now + "redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', now()) return redis.call('ZRANGE', KEYS[1], 0, -1)";

// What travels between instances: "d" (deliver) or "c" (close), room, user, then the text.
enum class Kind : char { Deliver = 'd', Close = 'c' };

std::string envelope(Kind kind, const std::string &room_id, const std::string &user_id, const std::string &text)
{
	std::string out;
	out.reserve(text.size() + room_id.size() + user_id.size() + 4);
	out += static_cast<char>(kind);
	out += '\n';
	out += room_id;
	out += '\n';
	out += user_id;
	out += '\n';
	out += text;
	return out;
}

std::string ttl_ms()
{
	return std::to_string(std::chrono::milliseconds(presence_ttl).count());
}

} // namespace

class RedisRelay::Impl {
public:
	explicit Impl(const std::string &url)
	    : address_(RedisAddress::parse(url)), instance_(Secrets::random_hex(12)),
	      pool_([this] { return std::make_unique<RedisConnection>(address_, command_timeout); }),
	      subscriber_(subscribe())
	{
		// A Redis that cannot be reached stops the start, with the reason.
		pool_.with([](RedisConnection &conn) { return conn.command({"PING"}); });
		listener_ = std::thread([this] { listen(); });
		refresher_ = std::thread([this] { refresh_loop(); });
	}

	~Impl() { stop(); }

	// Ends the subscriber's and the refresher's threads; idempotent.
	void stop()
	{
		{
			std::lock_guard<std::mutex> lock(state_mutex_);
			stopping_ = true;
			if (subscriber_)
				subscriber_->interrupt();
		}
		wake_.notify_all();
		if (listener_.joinable())
			listener_.join();
		if (refresher_.joinable())
			refresher_.join();
	}

	// Runs one Redis call on a pooled connection.
	template <class Work> auto with(Work &&work) { return pool_.with(std::forward<Work>(work)); }

	RedisValue eval(const std::string &script, const std::vector<std::string> &keys,
			const std::vector<std::string> &args)
	{
		std::vector<std::string> command{"EVAL", script, std::to_string(keys.size())};
		command.insert(command.end(), keys.begin(), keys.end());
		command.insert(command.end(), args.begin(), args.end());
		return with([&](RedisConnection &conn) { return conn.command(command); });
	}

	std::string tag(std::uint64_t serial) const { return instance_ + "\n" + std::to_string(serial); }

	// Publishes to whichever instance holds the user's channel; false when none does.
	bool route(Kind kind, const std::string &room_id, const std::string &user_id, const std::string &text)
	{
		const RedisValue sent = eval(send_script, {online_key(room_id)},
					     {user_id, instance_channel, envelope(kind, room_id, user_id, text)});
		return sent.integer > 0;
	}

	void publish_to(const std::string &instance, Kind kind, const std::string &room_id, const std::string &user_id,
			const std::string &text)
	{
		with([&](RedisConnection &conn) {
			return conn.command(
				{"PUBLISH", instance_channel + instance, envelope(kind, room_id, user_id, text)});
		});
	}

	LocalRelay local;
	const RedisAddress address_;
	const std::string instance_;
	std::atomic<std::uint64_t> next_serial{1};
	std::mutex channels_mutex; // with `serials`, what local holds: each change of both is one step
	std::map<std::pair<std::string, std::string>, std::pair<std::uint64_t, std::string>> serials; // -> serial, name

private:
	ConnectionPool<RedisConnection> pool_;
	std::unique_ptr<RedisConnection> subscribe()
	{
		// Bounded like any command, so a Redis that accepts but never answers fails the attempt.
		auto conn = std::make_unique<RedisConnection>(address_, command_timeout);
		conn->command({"SUBSCRIBE", instance_channel + instance_});
		return conn;
	}

	// The subscriber's thread: frames and closes other instances send to channels held here.
	void listen()
	{
		auto retry_in = std::chrono::milliseconds(resubscribe_first);
		for (;;) {
			RedisConnection *conn = nullptr;
			{
				std::lock_guard<std::mutex> lock(state_mutex_);
				if (stopping_)
					return;
				conn = subscriber_.get();
			}
			try {
				if (!conn)
					throw std::runtime_error("redis: not subscribed");
				bool pinged = false;
				for (;;) {
					if (auto message = conn->read_for(subscription_silence)) {
						pinged = false;
						retry_in = resubscribe_first; // it works again: the next loss starts
									      // afresh
						dispatch(*message);
					} else if (pinged) {
						throw std::runtime_error(
							"redis: no answer to PING on the subscription");
					} else {
						conn->send({"PING"});
						pinged = true;
					}
				}
			} catch (const std::exception &e) {
				if (!resubscribe(e.what(), retry_in))
					return;
			}
		}
	}

	// After a lost subscription: connects again, after a pause that doubles with each failed
	// attempt up to a cap (each failure logged with its own reason). false once stopping.
	bool resubscribe(const std::string &why, std::chrono::milliseconds &retry_in)
	{
		std::unique_lock<std::mutex> lock(state_mutex_);
		if (stopping_)
			return false;
		Log::warn("relay_connection_lost", {{"what", why}});
		subscriber_.reset();
		for (;;) {
			if (wake_.wait_for(lock, retry_in, [this] { return stopping_; }))
				return false;
			retry_in = std::min(retry_in * 2, std::chrono::milliseconds(resubscribe_cap));
			lock.unlock();
			std::unique_ptr<RedisConnection> fresh;
			try {
				fresh = subscribe();
			} catch (const std::exception &e) {
				Log::warn("relay_resubscribe_failed",
					  {{"what", e.what()}, {"retry_in_ms", std::to_string(retry_in.count())}});
				lock.lock();
				if (stopping_)
					return false;
				continue;
			}
			lock.lock();
			subscriber_ = std::move(fresh);
			Log::info("relay_resubscribed");
			return !stopping_;
		}
	}

	void dispatch(const RedisValue &message)
	{
		// ["message", channel, envelope]; confirmations of SUBSCRIBE and the like are skipped.
		if (message.items.size() != 3 || message.items[0].text != "message")
			return;
		const std::string &text = message.items[2].text;
		const auto room_end = text.find('\n', 2);
		const auto user_end = room_end == std::string::npos ? room_end : text.find('\n', room_end + 1);
		if (text.size() < 2 || text[1] != '\n' || user_end == std::string::npos)
			return;
		const std::string room_id = text.substr(2, room_end - 2);
		const std::string user_id = text.substr(room_end + 1, user_end - room_end - 1);
		if (text[0] == static_cast<char>(Kind::Deliver))
			local.send(room_id, user_id, std::make_shared<const std::string>(text.substr(user_end + 1)));
		else if (text[0] == static_cast<char>(Kind::Close))
			local.disconnect(room_id, user_id, text.substr(user_end + 1));
	}

	// Keeps this instance's entries from expiring while their channels are open.
	void refresh_loop()
	{
		std::unique_lock<std::mutex> lock(state_mutex_);
		while (!wake_.wait_for(lock, refresh_every, [this] { return stopping_; })) {
			lock.unlock();
			try {
				refresh({});
			} catch (const std::exception &e) {
				Log::warn("relay_refresh_failed", {{"what", e.what()}});
			}
			lock.lock();
		}
	}

public:
	void refresh(const std::function<void()> &between)
	{
		std::vector<std::vector<std::string>> commands;
		{
			std::lock_guard<std::mutex> lock(channels_mutex);
			for (const auto &[key, entry] : serials) {
				const std::string owner = tag(entry.first);
				commands.push_back({"EVAL", refresh_script, "3", online_key(key.first), live_key,
						    tombstone_key(key.first, key.second, owner), key.second, owner,
						    ttl_ms(), entry.second, key.first});
			}
		}
		if (between)
			between();
		if (!commands.empty())
			with([&](RedisConnection &conn) { return conn.pipeline(commands); });
	}

private:
	std::mutex state_mutex_;
	std::condition_variable wake_;
	bool stopping_ = false;
	std::unique_ptr<RedisConnection> subscriber_;
	std::thread listener_;
	std::thread refresher_;
};

namespace {

// A channel held by another instance, as attach() hands back the one it replaced.
class RemotePeer : public RelayPeer {
public:
	explicit RemotePeer(std::function<void(Kind, const std::string &)> publish) : publish_(std::move(publish)) {}

	void deliver(std::shared_ptr<const std::string> text) override { publish_(Kind::Deliver, *text); }
	void close(const std::string &reason) override { publish_(Kind::Close, reason); }

private:
	std::function<void(Kind, const std::string &)> publish_;
};

} // namespace

RedisRelay::RedisRelay(const std::string &url) : impl_(std::make_unique<Impl>(url)) {}

RedisRelay::~RedisRelay() = default;

std::shared_ptr<RelayPeer> RedisRelay::attach(const std::string &room_id, const OnlineMember &member,
					      std::shared_ptr<RelayPeer> peer)
{
	const std::uint64_t serial = impl_->next_serial++;
	const RedisValue previous =
		impl_->eval(attach_script, {online_key(room_id), live_key},
			    {member.user_id, impl_->tag(serial), ttl_ms(), member.username, room_id});
	std::shared_ptr<RelayPeer> replaced;
	{
		std::lock_guard<std::mutex> lock(impl_->channels_mutex);
		replaced = impl_->local.attach(room_id, member, std::move(peer));
		impl_->serials[{room_id, member.user_id}] = {serial, member.username};
	}
	// Replaced here, or nothing to replace, or the earlier channel was on another instance: that
	// instance closes it when told.
	if (replaced || previous.type != RedisValue::Type::Text || previous.text == impl_->instance_)
		return replaced;
	const std::string instance = previous.text;
	Impl *impl = impl_.get();
	return std::make_shared<RemotePeer>(
		[impl, instance, room_id, user_id = member.user_id](Kind kind, const std::string &text) {
			impl->publish_to(instance, kind, room_id, user_id, text);
		});
}

bool RedisRelay::detach(const std::string &room_id, const std::string &user_id, const RelayPeer *peer)
{
	std::uint64_t serial = 0;
	{
		std::lock_guard<std::mutex> lock(impl_->channels_mutex);
		if (!impl_->local.detach(room_id, user_id, peer))
			return false;
		auto entry = impl_->serials.find({room_id, user_id});
		if (entry != impl_->serials.end()) {
			serial = entry->second.first;
			impl_->serials.erase(entry);
		}
	}
	// Not ours any more when the user came back on another instance meanwhile: no "offline".
	const std::string owner = impl_->tag(serial);
	const std::string tombstone_ms = std::to_string(std::chrono::milliseconds(tombstone_ttl).count());
	return impl_->eval(detach_script, {online_key(room_id), tombstone_key(room_id, user_id, owner)},
			   {user_id, owner, tombstone_ms})
		       .integer == 1;
}

bool RedisRelay::send(const std::string &room_id, const std::string &user_id, std::shared_ptr<const std::string> text)
{
	return impl_->local.send(room_id, user_id, text) || impl_->route(Kind::Deliver, room_id, user_id, *text);
}

void RedisRelay::disconnect(const std::string &room_id, const std::string &user_id, const std::string &reason)
{
	bool here = false;
	for (const auto &member : impl_->local.online(room_id))
		here = here || member.user_id == user_id;
	if (here)
		impl_->local.disconnect(room_id, user_id, reason);
	else
		impl_->route(Kind::Close, room_id, user_id, reason);
}

std::vector<OnlineMember> RedisRelay::online(const std::string &room_id)
{
	const RedisValue list = impl_->eval(online_script, {online_key(room_id)}, {});
	std::vector<OnlineMember> out;
	for (std::size_t i = 0; i + 1 < list.items.size(); i += 2)
		out.push_back(OnlineMember{list.items[i].text, list.items[i + 1].text});
	return out;
}

std::vector<std::pair<std::string, std::string>> RedisRelay::held()
{
	return impl_->local.held();
}

std::set<std::string> RedisRelay::live_rooms()
{
	std::set<std::string> out = impl_->local.live_rooms();
	for (const auto &room : impl_->eval(live_script, {live_key}, {}).items)
		out.insert(room.text);
	return out;
}

void RedisRelay::refresh(const std::function<void()> &between)
{
	impl_->refresh(between);
}

void RedisRelay::close_all(const std::string &reason)
{
	impl_->local.close_all(reason);
}

void RedisRelay::clear()
{
	// Nothing may reach a session from Redis any more: the network loop is about to go.
	impl_->stop();
	std::lock_guard<std::mutex> lock(impl_->channels_mutex);
	impl_->local.clear();
	impl_->serials.clear();
}

} // namespace duetcast
