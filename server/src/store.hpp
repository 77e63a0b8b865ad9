#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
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
	std::int64_t invite_expires_at = 0; // newcomers are let in until then
};

struct Member {
	std::string id;
	std::string username;
};

// Kinds of bearer values the service hands out; only their digests are stored.
enum class TokenKind { Access = 1, Signaling = 2, Room = 3, Registration = 4 };

struct TokenGrant {
	std::string user_id;
	std::string room_id;  // empty unless the token is bound to a room
	std::string username; // filled in by lookups
};

enum class JoinOutcome { Added, AlreadyMember, Full, NoSuchRoom, TooManyRooms };

// What a join of a non-member comes to, in the order Store::join_room promises.
inline JoinOutcome join_outcome(bool found, const Room &room, std::size_t rooms_of_user, std::size_t members,
				std::size_t max_members, std::size_t max_rooms, std::int64_t now)
{
	if (rooms_of_user >= max_rooms)
		return JoinOutcome::TooManyRooms;
	if (!found || room.invite_expires_at <= now)
		return JoinOutcome::NoSuchRoom;
	return members >= max_members ? JoinOutcome::Full : JoinOutcome::Added;
}

struct JoinResult {
	JoinOutcome outcome = JoinOutcome::NoSuchRoom;
	Room room; // set for Added and AlreadyMember
};

enum class CreateOutcome { Created, CodeTaken, TooManyRooms };

enum class ResetOutcome { Done, CodeTaken, NotOwner };

// What a user's rooms allow a relay for: all rooms, and those where a link can happen (a second
// member, or the caller's own room whose invite code is still open for one).
struct RoomStanding {
	std::size_t rooms = 0;
	std::size_t linkable = 0;
};

struct InviteReset {
	ResetOutcome outcome = ResetOutcome::NotOwner;
	Room room;                        // with its new code, when Done
	std::vector<std::string> removed; // user ids no longer members
};

// Persistent state of the service: SQLite for one instance, or PostgreSQL, the database several
// instances share (chosen by the database setting). Implementations must be safe to call from
// several threads.
class Store {
public:
	virtual ~Store() = default;

	// false when the name is taken (names are unique regardless of case).
	virtual bool create_user(const User &user, std::int64_t now) = 0;
	virtual std::optional<User> find_user_by_name(const std::string &username) = 0;

	// A room token replaces the member's earlier token for the same room: one per member and room.
	// It is found only while its holder is still a member: a token issued just before a removal
	// (the join's reply racing the owner's reset) opens nothing.
	virtual void save_token(TokenKind kind, const std::string &digest, const TokenGrant &grant,
				std::int64_t expires_at) = 0;
	virtual std::optional<TokenGrant> find_token(TokenKind kind, const std::string &digest, std::int64_t now) = 0;
	// Finds and deletes in one step, for single-use tokens.
	virtual std::optional<TokenGrant> take_token(TokenKind kind, const std::string &digest, std::int64_t now) = 0;

	// Each of the following is one transaction: the limits hold however many instances race.
	// The owner becomes the first member unless already in `max_rooms` rooms.
	virtual CreateOutcome create_room(const Room &room, std::size_t max_rooms, std::int64_t now) = 0;
	// In this order: a member gets AlreadyMember; a user in `max_rooms` rooms TooManyRooms (so that
	// answer says nothing about the code); an unknown or expired code NoSuchRoom; then Full or Added.
	virtual JoinResult join_room(const std::string &invite_code, const std::string &user_id,
				     std::size_t max_members, std::size_t max_rooms, std::int64_t now) = 0;
	// The owner's way to start over: every other member leaves (with their room tokens) and the
	// room gets `new_code`, valid until `expires_at`.
	virtual InviteReset reset_invite(const std::string &room_id, const std::string &owner_id,
					 const std::string &new_code, std::int64_t expires_at, std::int64_t now) = 0;
	virtual RoomStanding room_standing(const std::string &user_id, std::int64_t now) = 0;
	virtual std::vector<Member> members(const std::string &room_id) = 0;
	virtual bool is_member(const std::string &room_id, const std::string &user_id) = 0;
	// Every (room id, user id) membership of these rooms.
	virtual std::set<std::pair<std::string, std::string>> memberships(const std::set<std::string> &room_ids) = 0;
	virtual void touch_room(const std::string &room_id, std::int64_t now) = 0;

	// Deletes rooms idle since before `cutoff` unless listed in `live`, and expired tokens.
	// Returns the number of rooms removed.
	virtual std::size_t sweep(std::int64_t cutoff, const std::set<std::string> &live, std::int64_t now) = 0;
};

} // namespace duetcast
