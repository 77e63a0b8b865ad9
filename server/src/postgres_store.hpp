#pragma once

#include "store.hpp"

#include <chrono>
#include <memory>
#include <string>

namespace duetcast {

// The shared store of several service instances: one PostgreSQL database, a pool of libpq
// connections (one per calling thread at a time). Each method is a single statement or one
// transaction with row locks, so the limits hold however many instances race.
class PostgresStore : public Store {
public:
	// `conninfo` is a postgresql:// URL or a libpq key=value string; throws std::runtime_error
	// (without the password) when the database cannot be reached or prepared. No call waits for
	// one statement's answer longer than `statement_timeout`: it throws instead.
	explicit PostgresStore(const std::string &conninfo,
			       std::chrono::milliseconds statement_timeout = std::chrono::seconds(10));
	~PostgresStore() override;

	bool create_user(const User &user, std::int64_t now) override;
	std::optional<User> find_user_by_name(const std::string &username) override;

	void save_token(TokenKind kind, const std::string &digest, const TokenGrant &grant,
			std::int64_t expires_at) override;
	std::optional<TokenGrant> find_token(TokenKind kind, const std::string &digest, std::int64_t now) override;
	std::optional<TokenGrant> take_token(TokenKind kind, const std::string &digest, std::int64_t now) override;

	CreateOutcome create_room(const Room &room, std::size_t max_rooms, std::int64_t now) override;
	JoinResult join_room(const std::string &invite_code, const std::string &user_id, std::size_t max_members,
			     std::size_t max_rooms, std::int64_t now) override;
	InviteReset reset_invite(const std::string &room_id, const std::string &owner_id, const std::string &new_code,
				 std::int64_t expires_at, std::int64_t now) override;
	RoomStanding room_standing(const std::string &user_id, std::int64_t now) override;
	std::vector<Member> members(const std::string &room_id) override;
	bool is_member(const std::string &room_id, const std::string &user_id) override;
	std::set<std::pair<std::string, std::string>> memberships(const std::set<std::string> &room_ids) override;
	void touch_room(const std::string &room_id, std::int64_t now) override;

	std::size_t sweep(std::int64_t cutoff, const std::set<std::string> &live, std::int64_t now) override;

private:
	class Connection;
	struct Pool;

	std::unique_ptr<Pool> pool_;
};

} // namespace duetcast
