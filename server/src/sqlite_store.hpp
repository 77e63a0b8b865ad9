#pragma once

#include "store.hpp"

#include <memory>
#include <mutex>

struct sqlite3;
struct sqlite3_stmt;

namespace duetcast {

// The embedded store: one SQLite file, one connection guarded by a mutex.
class SqliteStore : public Store {
public:
	explicit SqliteStore(const std::string &path);
	~SqliteStore() override;

	bool create_user(const User &user, std::int64_t now) override;
	std::optional<User> find_user_by_name(const std::string &username) override;

	void save_token(TokenKind kind, const std::string &digest, const TokenGrant &grant,
			std::int64_t expires_at) override;
	std::optional<TokenGrant> find_token(TokenKind kind, const std::string &digest, std::int64_t now) override;
	std::optional<TokenGrant> take_token(TokenKind kind, const std::string &digest, std::int64_t now) override;

	bool create_room(const Room &room, std::int64_t now) override;
	std::optional<Room> find_room_by_code(const std::string &invite_code) override;
	JoinOutcome add_member(const std::string &room_id, const std::string &user_id, std::size_t max_members,
			       std::int64_t now) override;
	std::vector<Member> members(const std::string &room_id) override;
	bool is_member(const std::string &room_id, const std::string &user_id) override;
	void touch_room(const std::string &room_id, std::int64_t now) override;

	std::size_t sweep(std::int64_t cutoff, const std::set<std::string> &live, std::int64_t now) override;

private:
	class Statement;
	struct DbCloser {
		void operator()(sqlite3 *db) const;
	};

	void exec(const char *sql);
	std::optional<TokenGrant> lookup_token(TokenKind kind, const std::string &digest, std::int64_t now);

	std::unique_ptr<sqlite3, DbCloser> db_;
	std::mutex mutex_;
};

} // namespace duetcast
