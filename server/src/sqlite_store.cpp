#include "sqlite_store.hpp"

#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

namespace duetcast {

// One prepared statement, finalized when it goes out of scope.
class SqliteStore::Statement {
public:
	Statement(sqlite3 *db, const char *sql) : db_(db)
	{
		// When preparing fails, SQLite leaves this null, so throwing here leaks no statement.
		sqlite3_stmt *raw = nullptr;
		if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK)
			throw std::runtime_error(std::string("sqlite prepare: ") + sqlite3_errmsg(db));
		stmt_.reset(raw);
	}

	// Parameter indexes start at 1, while the columns read by text() and integer() start at 0.
	// Returning the statement lets binds and a final step() be chained.
	Statement &bind(int index, const std::string &text)
	{
		// SQLITE_TRANSIENT makes SQLite copy the bytes at once. has_column() depends on it: the
		// temporary strings it binds are gone before step() runs.
		check(sqlite3_bind_text(stmt_.get(), index, text.data(), static_cast<int>(text.size()),
					SQLITE_TRANSIENT));
		return *this;
	}

	Statement &bind(int index, std::int64_t value)
	{
		check(sqlite3_bind_int64(stmt_.get(), index, value));
		return *this;
	}

	Statement &bind_null(int index)
	{
		check(sqlite3_bind_null(stmt_.get(), index));
		return *this;
	}

	// true while a row is available; false when done.
	bool step()
	{
		const int rc = sqlite3_step(stmt_.get());
		if (rc == SQLITE_ROW)
			return true;
		if (rc == SQLITE_DONE)
			return false;
		throw std::runtime_error(std::string("sqlite step: ") + sqlite3_errmsg(db_));
	}

	// Runs to completion; false on a uniqueness violation instead of throwing.
	bool run_unique()
	{
		const int rc = sqlite3_step(stmt_.get());
		if (rc == SQLITE_DONE)
			return true;
		// Extended result codes keep the primary code in their low byte: a unique violation may
		// arrive as 2067, and 2067 & 0xff is 19, SQLITE_CONSTRAINT.
		if (rc == SQLITE_CONSTRAINT || (rc & 0xff) == SQLITE_CONSTRAINT)
			return false;
		throw std::runtime_error(std::string("sqlite step: ") + sqlite3_errmsg(db_));
	}

	std::string text(int column) const
	{
		// SQL NULL comes back as a null pointer and becomes an empty string, which is how a token
		// without a room gets its empty room_id again. The text is fetched before its length, so
		// that the length is that of the UTF-8 form.
		const auto *p = reinterpret_cast<const char *>(sqlite3_column_text(stmt_.get(), column));
		return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_.get(), column)))
			 : std::string();
	}

	std::int64_t integer(int column) const { return sqlite3_column_int64(stmt_.get(), column); }

private:
	struct Finalizer {
		void operator()(sqlite3_stmt *s) const { sqlite3_finalize(s); }
	};

	void check(int rc)
	{
		if (rc != SQLITE_OK)
			throw std::runtime_error(std::string("sqlite bind: ") + sqlite3_errmsg(db_));
	}

	sqlite3 *db_;
	std::unique_ptr<sqlite3_stmt, Finalizer> stmt_;
};

void SqliteStore::DbCloser::operator()(sqlite3 *db) const
{
	// The _v2 form accepts a connection that still has unfinalized statements and puts off the
	// real close until they are gone.
	sqlite3_close_v2(db);
}

SqliteStore::SqliteStore(const std::string &path)
{
	// Password hashes and token digests are for the service alone: the file is made 0600 before
	// SQLite opens it, and SQLite gives its -wal and -shm files the same mode.
	if (path != ":memory:" && !path.empty()) {
		// There is no O_TRUNC, so an existing database keeps its contents. A failure is not
		// reported here; the result of sqlite3_open_v2 decides whether the constructor throws.
		const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
		if (fd >= 0)
			::close(fd);
	}
	sqlite3 *raw = nullptr;
	const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
	// SQLite usually hands out a connection even when opening fails, and it has to be closed all
	// the same. Giving it to db_ before the check does that, since db_ is destroyed when the
	// constructor throws.
	db_.reset(raw);
	if (rc != SQLITE_OK)
		throw std::runtime_error("cannot open database " + path + ": " +
					 (raw ? sqlite3_errmsg(raw) : "out of memory"));
	// A statement that meets another connection's lock retries for up to 5000 ms before it fails.
	// The calling method holds mutex_ meanwhile, so other callers of the store wait too.
	sqlite3_busy_timeout(db_.get(), 5000);
	exec("PRAGMA journal_mode=WAL");
	exec("PRAGMA synchronous=NORMAL");
	// This setting belongs to the connection, not to the file, so it is needed on each open.
	// Without it the ON DELETE CASCADE clauses below would do nothing and sweep() would leave
	// members and tokens behind.
	exec("PRAGMA foreign_keys=ON");
	// NOCASE folds ASCII letters only. It governs both the unique check and the comparison in
	// find_user_by_name(), so "Ann" and "ann" are one name.
	exec("CREATE TABLE IF NOT EXISTS users("
	     " id TEXT PRIMARY KEY,"
	     " username TEXT NOT NULL UNIQUE COLLATE NOCASE,"
	     " password_hash TEXT NOT NULL,"
	     " created_at INTEGER NOT NULL)");
	exec("CREATE TABLE IF NOT EXISTS rooms("
	     " id TEXT PRIMARY KEY,"
	     " invite_code TEXT NOT NULL UNIQUE,"
	     " name TEXT NOT NULL,"
	     " owner_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,"
	     " created_at INTEGER NOT NULL,"
	     " last_active_at INTEGER NOT NULL,"
	     " invite_expires_at INTEGER NOT NULL DEFAULT 0)");
	// Databases made before invite codes expired: their codes count as expired (members still return).
	if (!has_column("rooms", "invite_expires_at"))
		exec("ALTER TABLE rooms ADD COLUMN invite_expires_at INTEGER NOT NULL DEFAULT 0");
	// The pair as primary key keeps a user from being listed twice in a room, which the member
	// counts rely on.
	exec("CREATE TABLE IF NOT EXISTS room_members("
	     " room_id TEXT NOT NULL REFERENCES rooms(id) ON DELETE CASCADE,"
	     " user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,"
	     " joined_at INTEGER NOT NULL,"
	     " PRIMARY KEY(room_id, user_id))");
	// room_id may be NULL, for tokens that belong to a user but to no room.
	exec("CREATE TABLE IF NOT EXISTS tokens("
	     " digest TEXT PRIMARY KEY,"
	     " kind INTEGER NOT NULL,"
	     " user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,"
	     " room_id TEXT REFERENCES rooms(id) ON DELETE CASCADE,"
	     " expires_at INTEGER NOT NULL)");
	// The expiry index serves sweep(). The others let cascades and lookups by room or user avoid a
	// full scan; members_user is needed because the primary key of room_members starts with
	// room_id.
	exec("CREATE INDEX IF NOT EXISTS tokens_expiry ON tokens(expires_at)");
	exec("CREATE INDEX IF NOT EXISTS tokens_room ON tokens(room_id)");
	exec("CREATE INDEX IF NOT EXISTS members_user ON room_members(user_id)");
	exec("CREATE INDEX IF NOT EXISTS tokens_user ON tokens(user_id)");
}

SqliteStore::~SqliteStore() = default;

bool SqliteStore::has_column(const char *table, const char *column)
{
	Statement query(db_.get(), "SELECT 1 FROM pragma_table_info(?) WHERE name = ?");
	query.bind(1, std::string(table)).bind(2, std::string(column));
	return query.step();
}

void SqliteStore::exec(const char *sql)
{
	char *error = nullptr;
	if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, &error) != SQLITE_OK) {
		// The message belongs to SQLite, so it is copied before being freed.
		std::string text = error ? error : "unknown error";
		sqlite3_free(error);
		throw std::runtime_error("sqlite: " + text);
	}
}

// The caller must hold mutex_ and must not already be in a transaction, as SQLite does not nest
// BEGIN. The body has to return a value, and returning early still commits: only an exception
// rolls back.
template <class Body> auto SqliteStore::immediate(Body &&body)
{
	exec("BEGIN IMMEDIATE");
	try {
		auto result = body();
		// The body's local statements have been finalized by now. A COMMIT that fails throws into
		// the handler below and is rolled back as well.
		exec("COMMIT");
		return result;
	} catch (...) {
		// SQLite is called directly instead of through exec(), because a failing ROLLBACK would
		// otherwise throw and hide the first error.
		sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
		throw;
	}
}

// Whether the name is free is left to the insert itself, so no separate lookup can go stale. A
// name differing only in ASCII case also gives false.
bool SqliteStore::create_user(const User &user, std::int64_t now)
{
	std::lock_guard<std::mutex> lock(mutex_);
	Statement insert(db_.get(), "INSERT INTO users(id, username, password_hash, created_at) VALUES(?,?,?,?)");
	insert.bind(1, user.id).bind(2, user.username).bind(3, user.password_hash).bind(4, now);
	return insert.run_unique();
}

std::optional<User> SqliteStore::find_user_by_name(const std::string &username)
{
	std::lock_guard<std::mutex> lock(mutex_);
	Statement query(db_.get(), "SELECT id, username, password_hash FROM users WHERE username = ?");
	query.bind(1, username);
	if (!query.step())
		return std::nullopt;
	return User{query.text(0), query.text(1), query.text(2)};
}

// A room token replaces the user's earlier one for the same room, whereas tokens of other kinds
// pile up until they are taken or expire. Both steps share a transaction, so a failed insert
// leaves the earlier token in force.
void SqliteStore::save_token(TokenKind kind, const std::string &digest, const TokenGrant &grant,
			     std::int64_t expires_at)
{
	std::lock_guard<std::mutex> lock(mutex_);
	immediate([&] {
		if (kind == TokenKind::Room) {
			Statement earlier(db_.get(),
					  "DELETE FROM tokens WHERE kind = ? AND user_id = ? AND room_id = ?");
			earlier.bind(1, static_cast<std::int64_t>(kind)).bind(2, grant.user_id).bind(3, grant.room_id);
			earlier.step();
		}
		Statement insert(db_.get(),
				 "INSERT INTO tokens(digest, kind, user_id, room_id, expires_at) VALUES(?,?,?,?,?)");
		insert.bind(1, digest).bind(2, static_cast<std::int64_t>(kind)).bind(3, grant.user_id);
		insert.bind(5, expires_at);
		// An empty room id must become NULL: lookup_token() skips its membership test only for
		// NULL, and an empty string would have to match a row in rooms.
		if (grant.room_id.empty())
			insert.bind_null(4);
		else
			insert.bind(4, grant.room_id);
		return insert.step();
	});
}

// The caller holds mutex_. A token with expires_at 100 is accepted at 99 and refused at 100. A
// room token also needs its user to be a member still, so losing membership disables it at once.
std::optional<TokenGrant> SqliteStore::lookup_token(TokenKind kind, const std::string &digest, std::int64_t now)
{
	Statement query(db_.get(),
			"SELECT t.user_id, t.room_id, u.username FROM tokens t JOIN users u ON u.id = t.user_id"
			" WHERE t.digest = ? AND t.kind = ? AND t.expires_at > ? AND (t.room_id IS NULL OR EXISTS"
			" (SELECT 1 FROM room_members m WHERE m.room_id = t.room_id AND m.user_id = t.user_id))");
	query.bind(1, digest).bind(2, static_cast<std::int64_t>(kind)).bind(3, now);
	if (!query.step())
		return std::nullopt;
	return TokenGrant{query.text(0), query.text(1), query.text(2)};
}

std::optional<TokenGrant> SqliteStore::find_token(TokenKind kind, const std::string &digest, std::int64_t now)
{
	std::lock_guard<std::mutex> lock(mutex_);
	return lookup_token(kind, digest, now);
}

// The row is deleted even when the lookup refused it, for example as expired. Reading and deleting
// under one lock means two threads of this process cannot both take the same token.
std::optional<TokenGrant> SqliteStore::take_token(TokenKind kind, const std::string &digest, std::int64_t now)
{
	std::lock_guard<std::mutex> lock(mutex_);
	auto grant = lookup_token(kind, digest, now);
	Statement remove(db_.get(), "DELETE FROM tokens WHERE digest = ? AND kind = ?");
	remove.bind(1, digest).bind(2, static_cast<std::int64_t>(kind)).step();
	return grant;
}

// Counts rooms the user joined as well as those they own. The caller holds mutex_; COUNT yields a
// row even for an unknown user, giving 0.
std::size_t SqliteStore::rooms_of(const std::string &user_id)
{
	Statement count(db_.get(), "SELECT COUNT(*) FROM room_members WHERE user_id = ?");
	count.bind(1, user_id).step();
	return static_cast<std::size_t>(count.integer(0));
}

// Returns the user's number of rooms, then how many of these have at least two members or are
// owned by the user with an unexpired invite. Someone in a shared room, alone in an owned room
// with a valid invite, and alone in one whose invite has lapsed gets 3 and 2. COALESCE turns the
// NULL that SUM gives for no rooms into 0.
RoomStanding SqliteStore::room_standing(const std::string &user_id, std::int64_t now)
{
	std::lock_guard<std::mutex> lock(mutex_);
	Statement query(db_.get(), "SELECT COUNT(*), COALESCE(SUM("
				   " (SELECT COUNT(*) FROM room_members o WHERE o.room_id = r.id) >= 2"
				   " OR (r.owner_id = m.user_id AND r.invite_expires_at > ?)), 0)"
				   " FROM room_members m JOIN rooms r ON r.id = m.room_id WHERE m.user_id = ?");
	query.bind(1, now).bind(2, user_id).step();
	return RoomStanding{static_cast<std::size_t>(query.integer(0)), static_cast<std::size_t>(query.integer(1))};
}

// The limit is checked under the write lock: with max_rooms 5, a user in 4 rooms may create one
// and a user in 5 may not. The owner is inserted as an ordinary member, so the room counts towards
// that limit.
CreateOutcome SqliteStore::create_room(const Room &room, std::size_t max_rooms, std::int64_t now)
{
	std::lock_guard<std::mutex> lock(mutex_);
	return immediate([&] {
		if (rooms_of(room.owner_id) >= max_rooms)
			return CreateOutcome::TooManyRooms;
		Statement insert(db_.get(), "INSERT INTO rooms(id, invite_code, name, owner_id, created_at, "
					    "last_active_at, invite_expires_at) VALUES(?,?,?,?,?,?,?)");
		insert.bind(1, room.id).bind(2, room.invite_code).bind(3, room.name).bind(4, room.owner_id);
		insert.bind(5, now).bind(6, now).bind(7, room.invite_expires_at);
		if (!insert.run_unique())
			return CreateOutcome::CodeTaken;
		Statement member(db_.get(), "INSERT INTO room_members(room_id, user_id, joined_at) VALUES(?,?,?)");
		member.bind(1, room.id).bind(2, room.owner_id).bind(3, now).step();
		return CreateOutcome::Created;
	});
}

JoinResult SqliteStore::join_room(const std::string &invite_code, const std::string &user_id, std::size_t max_members,
				  std::size_t max_rooms, std::int64_t now)
{
	std::lock_guard<std::mutex> lock(mutex_);
	return immediate([&] {
		JoinResult result;
		Statement find(db_.get(), "SELECT r.id, r.invite_code, r.name, r.owner_id, r.invite_expires_at,"
					  " (SELECT COUNT(*) FROM room_members WHERE room_id = r.id),"
					  " (SELECT COUNT(*) FROM room_members WHERE room_id = r.id AND user_id = ?)"
					  " FROM rooms r WHERE r.invite_code = ?");
		find.bind(1, user_id).bind(2, invite_code);
		const bool found = find.step();
		if (found)
			result.room = Room{find.text(0), find.text(1), find.text(2), find.text(3), find.integer(4)};
		// This comes before the expiry and limit checks, so a member can return with a lapsed code
		// or to a full room.
		if (found && find.integer(6) > 0) {
			result.outcome = JoinOutcome::AlreadyMember;
			return result;
		}
		result.outcome = join_outcome(found, result.room, rooms_of(user_id),
					      static_cast<std::size_t>(find.integer(5)), max_members, max_rooms, now);
		// The room is blanked on refusal, so its id and name are not handed to someone who was not
		// admitted.
		if (result.outcome != JoinOutcome::Added) {
			result.room = Room{};
			return result;
		}
		Statement insert(db_.get(), "INSERT INTO room_members(room_id, user_id, joined_at) VALUES(?,?,?)");
		insert.bind(1, result.room.id).bind(2, user_id).bind(3, now).step();
		Statement touch(db_.get(), "UPDATE rooms SET last_active_at = ? WHERE id = ?");
		touch.bind(1, now).bind(2, result.room.id).step();
		return result;
	});
}

// Gives the room a new code and removes everyone but the owner in one transaction. A room that
// does not exist and one owned by somebody else end the same way, with the result left at its
// defaults.
InviteReset SqliteStore::reset_invite(const std::string &room_id, const std::string &owner_id,
				      const std::string &new_code, std::int64_t expires_at, std::int64_t now)
{
	std::lock_guard<std::mutex> lock(mutex_);
	return immediate([&] {
		InviteReset result;
		Statement find(db_.get(), "SELECT id, name, owner_id FROM rooms WHERE id = ? AND owner_id = ?");
		find.bind(1, room_id).bind(2, owner_id);
		if (!find.step())
			return result;
		result.room = Room{find.text(0), new_code, find.text(1), find.text(2), expires_at};
		Statement update(db_.get(),
				 "UPDATE rooms SET invite_code = ?, invite_expires_at = ?, last_active_at = ?"
				 " WHERE id = ?");
		update.bind(1, new_code).bind(2, expires_at).bind(3, now).bind(4, room_id);
		// A clash returns before any member is touched, so the room keeps its old code and its
		// members.
		if (!update.run_unique()) {
			result.outcome = ResetOutcome::CodeTaken;
			return result;
		}
		// The ids are collected before the delete, since afterwards nothing would tell the caller
		// who was removed.
		Statement others(db_.get(), "SELECT user_id FROM room_members WHERE room_id = ? AND user_id <> ?");
		others.bind(1, room_id).bind(2, owner_id);
		while (others.step())
			result.removed.push_back(others.text(0));
		Statement leave(db_.get(), "DELETE FROM room_members WHERE room_id = ? AND user_id <> ?");
		leave.bind(1, room_id).bind(2, owner_id).step();
		// Non-members' tokens are already refused by lookup_token(), but one left here would work
		// again if its user rejoined before it expired.
		Statement tokens(db_.get(), "DELETE FROM tokens WHERE room_id = ? AND user_id <> ?");
		tokens.bind(1, room_id).bind(2, owner_id).step();
		result.outcome = ResetOutcome::Done;
		return result;
	});
}

std::vector<Member> SqliteStore::members(const std::string &room_id)
{
	std::lock_guard<std::mutex> lock(mutex_);
	// Members with equal joined_at values are ordered by rowid, so the list does not shuffle
	// between calls.
	Statement query(db_.get(), "SELECT u.id, u.username FROM room_members m JOIN users u ON u.id = m.user_id"
				   " WHERE m.room_id = ? ORDER BY m.joined_at, m.rowid");
	query.bind(1, room_id);
	std::vector<Member> out;
	while (query.step())
		out.push_back(Member{query.text(0), query.text(1)});
	return out;
}

bool SqliteStore::is_member(const std::string &room_id, const std::string &user_id)
{
	std::lock_guard<std::mutex> lock(mutex_);
	Statement query(db_.get(), "SELECT 1 FROM room_members WHERE room_id = ? AND user_id = ?");
	query.bind(1, room_id).bind(2, user_id);
	return query.step();
}

// Returns (room, user) pairs, all read under a single lock. A room that is unknown or has no
// members adds nothing.
std::set<std::pair<std::string, std::string>> SqliteStore::memberships(const std::set<std::string> &room_ids)
{
	std::lock_guard<std::mutex> lock(mutex_);
	std::set<std::pair<std::string, std::string>> out;
	for (const auto &room_id : room_ids) {
		Statement query(db_.get(), "SELECT user_id FROM room_members WHERE room_id = ?");
		query.bind(1, room_id);
		while (query.step())
			out.emplace(room_id, query.text(0));
	}
	return out;
}

// An unknown room matches no row and is not an error, so a late call for a deleted room does no
// harm.
void SqliteStore::touch_room(const std::string &room_id, std::int64_t now)
{
	std::lock_guard<std::mutex> lock(mutex_);
	Statement touch(db_.get(), "UPDATE rooms SET last_active_at = ? WHERE id = ?");
	touch.bind(1, now).bind(2, room_id).step();
}

// With a cutoff of 1000, a room last active at 999 is deleted and one at 1000 stays, as does any
// room in live. The return value counts rooms only, not expired tokens.
std::size_t SqliteStore::sweep(std::int64_t cutoff, const std::set<std::string> &live, std::int64_t now)
{
	std::lock_guard<std::mutex> lock(mutex_);
	std::vector<std::string> idle;
	{
		// The block finalizes this query before the write transaction starts.
		Statement query(db_.get(), "SELECT id FROM rooms WHERE last_active_at < ?");
		query.bind(1, cutoff);
		while (query.step())
			if (!live.count(query.text(0)))
				idle.push_back(query.text(0));
	}
	return immediate([&] {
		for (const auto &id : idle) {
			Statement remove(db_.get(), "DELETE FROM rooms WHERE id = ?");
			remove.bind(1, id).step();
		}
		// This is the exact complement of the test in lookup_token(), so no token that is still
		// accepted gets deleted.
		Statement expired(db_.get(), "DELETE FROM tokens WHERE expires_at <= ?");
		expired.bind(1, now).step();
		return idle.size();
	});
}

} // namespace duetcast
