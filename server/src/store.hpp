#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace duetcast {

struct User {
	std::string id;
	std::string username;
	std::string password_hash;
};

struct Room {
	std::string id;
	std::string invite_code;
	std::string name;
	std::string owner_id;
};

struct Member {
	std::string id;
	std::string username;
};

// Kinds of bearer values the service hands out; only their digests are stored.
enum class TokenKind { Access = 1, Signaling = 2, Room = 3 };

struct TokenGrant {
	std::string user_id;
	std::string room_id;  // empty unless the token is bound to a room
	std::string username; // filled in by lookups
};

enum class JoinOutcome { Added, AlreadyMember, Full, NoSuchRoom };

// Persistent state of the service. The SQLite store is the one built; a shared database
// (PostgreSQL) fits behind the same interface when several instances run. Implementations
// must be safe to call from several threads.
class Store {
public:
	virtual ~Store() = default;

	// false when the name is taken (names are unique regardless of case).
	virtual bool create_user(const User &user, std::int64_t now) = 0;
	virtual std::optional<User> find_user_by_name(const std::string &username) = 0;

	virtual void save_token(TokenKind kind, const std::string &digest, const TokenGrant &grant,
				std::int64_t expires_at) = 0;
	virtual std::optional<TokenGrant> find_token(TokenKind kind, const std::string &digest, std::int64_t now) = 0;
	// Finds and deletes in one step, for single-use tokens.
	virtual std::optional<TokenGrant> take_token(TokenKind kind, const std::string &digest, std::int64_t now) = 0;

	// false when the invite code is already used by a live room.
	virtual bool create_room(const Room &room, std::int64_t now) = 0;
	virtual std::optional<Room> find_room_by_code(const std::string &invite_code) = 0;
	virtual JoinOutcome add_member(const std::string &room_id, const std::string &user_id, std::size_t max_members,
				       std::int64_t now) = 0;
	virtual std::vector<Member> members(const std::string &room_id) = 0;
	virtual bool is_member(const std::string &room_id, const std::string &user_id) = 0;
	virtual void touch_room(const std::string &room_id, std::int64_t now) = 0;

	// Deletes rooms idle since before `cutoff` unless listed in `live`, and expired tokens.
	// Returns the number of rooms removed.
	virtual std::size_t sweep(std::int64_t cutoff, const std::set<std::string> &live, std::int64_t now) = 0;
};

} // namespace duetcast
