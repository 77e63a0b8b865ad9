/*
 * Declares the SQLite implementation of Store. Public methods lock the mutex and hand their work
 * to private helpers, which expect it to be held already.
 */
#pragma once

#include "store.hpp"

#include <memory>
#include <mutex>

// Forward declarations suffice for the pointers below and keep sqlite3.h out of everything that
// includes this header.
struct sqlite3;
struct sqlite3_stmt;

namespace duetcast {

// The embedded store: one SQLite file, one connection guarded by a mutex.
class SqliteStore : public Store {
public:
	// Throws std::runtime_error when the database cannot be opened or its schema cannot be set up.
	explicit SqliteStore(const std::string &path);
	~SqliteStore() override;

	bool create_user(const User &user, std::int64_t now) override;
	std::optional<User> find_user_by_name(const std::string &username) override;

	void save_token(TokenKind kind, const std::string &digest, const TokenGrant &grant,
			std::int64_t expires_at) override;
	// Leaves the token in place for further use, whereas take_token() deletes it.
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
	class Statement;
	// The call operator is defined in the .cpp file, where the SQLite functions are declared.
	struct DbCloser {
		void operator()(sqlite3 *db) const;
	};

	void exec(const char *sql);
	// Runs `body` inside BEGIN IMMEDIATE ... COMMIT (the write lock first, so two writers cannot
	// both see the same free place); rolls back when it throws.
	template <class Body> auto immediate(Body &&body);
	// This and lookup_token() do not lock, so call them with mutex_ held.
	std::size_t rooms_of(const std::string &user_id);
	bool has_column(const char *table, const char *column);
	std::optional<TokenGrant> lookup_token(TokenKind kind, const std::string &digest, std::int64_t now);

	std::unique_ptr<sqlite3, DbCloser> db_;
	// Not recursive: a public method that called another one while holding it would deadlock.
	std::mutex mutex_;
};

} // namespace duetcast
