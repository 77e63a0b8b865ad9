#include "postgres_store.hpp"

#include "connection_pool.hpp"
#include "redacted.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <poll.h>
#include <stdexcept>
#include <vector>

namespace duetcast {
namespace {

// SQLSTATEs the store answers rather than passes on.
constexpr const char *unique_violation = "23505";
constexpr const char *serialization_failure = "40001";
constexpr const char *deadlock_detected = "40P01";
// A transaction that lost a lock race to another instance is run again, this many times at most.
constexpr int transaction_attempts = 3;

// Bounds on a database that stops answering, so a call fails instead of holding its thread: the
// connection, a peer gone silent (keepalives, unacknowledged writes), one statement, one lock
// wait. Given before the operator's address, whose own settings win.
const char *const bound_keys[] = {"keepalives",       "keepalives_idle",  "keepalives_interval",
				  "keepalives_count", "tcp_user_timeout", "connect_timeout",
				  "options",          "dbname",           nullptr};
const char *const bound_values[] = {"1", "10", "5", "3", "10000"};
constexpr std::chrono::seconds longest_connect{5};
constexpr std::chrono::milliseconds longest_lock_wait{3000};

// Connecting and locking take no longer than a statement may.
std::string connect_seconds(std::chrono::milliseconds statement_timeout)
{
	return std::to_string(
		std::min(longest_connect, std::chrono::ceil<std::chrono::seconds>(statement_timeout)).count());
}

std::string session_options(std::chrono::milliseconds statement_timeout)
{
	const auto lock_wait = std::min(statement_timeout, longest_lock_wait);
	return "-c statement_timeout=" + std::to_string(statement_timeout.count()) +
	       " -c lock_timeout=" + std::to_string(lock_wait.count());
}

struct PgError : std::runtime_error {
	PgError(const std::string &what, std::string state) : std::runtime_error(what), sqlstate(std::move(state)) {}
	std::string sqlstate;
};

struct ResultClear {
	void operator()(PGresult *result) const { PQclear(result); }
};

// One query's rows.
class Result {
public:
	explicit Result(PGresult *result) : result_(result) {}
	int rows() const { return PQntuples(result_.get()); }
	bool null(int row, int column) const { return PQgetisnull(result_.get(), row, column) != 0; }
	std::string text(int row, int column) const
	{
		return std::string(PQgetvalue(result_.get(), row, column),
				   static_cast<std::size_t>(PQgetlength(result_.get(), row, column)));
	}
	std::int64_t integer(int row, int column) const { return std::stoll(text(row, column)); }

private:
	std::unique_ptr<PGresult, ResultClear> result_;
};

// A statement parameter in PostgreSQL's text form; nullopt is SQL NULL.
using Param = std::optional<std::string>;

Param param(std::int64_t value)
{
	return std::to_string(value);
}

// A text[] literal of `items`, each quoted, for "= ANY($n::text[])".
std::string text_array(const std::set<std::string> &items)
{
	std::string out = "{";
	for (const auto &item : items) {
		if (out.size() > 1)
			out += ',';
		out += '"';
		for (const char c : item) {
			if (c == '"' || c == '\\')
				out += '\\';
			out += c;
		}
		out += '"';
	}
	return out + "}";
}

const char *const schema[] = {
	"CREATE TABLE IF NOT EXISTS users("
	" id TEXT PRIMARY KEY,"
	" username TEXT NOT NULL,"
	" password_hash TEXT NOT NULL,"
	" created_at BIGINT NOT NULL)",
	// Names are unique regardless of case, as in the embedded store.
	"CREATE UNIQUE INDEX IF NOT EXISTS users_username ON users(lower(username))",
	"CREATE TABLE IF NOT EXISTS rooms("
	" id TEXT PRIMARY KEY,"
	" invite_code TEXT NOT NULL UNIQUE,"
	" name TEXT NOT NULL,"
	" owner_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,"
	" created_at BIGINT NOT NULL,"
	" last_active_at BIGINT NOT NULL,"
	" invite_expires_at BIGINT NOT NULL DEFAULT 0)",
	"CREATE TABLE IF NOT EXISTS room_members("
	" room_id TEXT NOT NULL REFERENCES rooms(id) ON DELETE CASCADE,"
	" user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,"
	" joined_at BIGINT NOT NULL,"
	" seq BIGINT GENERATED ALWAYS AS IDENTITY,"
	" PRIMARY KEY(room_id, user_id))",
	"CREATE TABLE IF NOT EXISTS tokens("
	" digest TEXT PRIMARY KEY,"
	" kind INTEGER NOT NULL,"
	" user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,"
	" room_id TEXT REFERENCES rooms(id) ON DELETE CASCADE,"
	" expires_at BIGINT NOT NULL)",
	"CREATE INDEX IF NOT EXISTS tokens_expiry ON tokens(expires_at)",
	"CREATE INDEX IF NOT EXISTS tokens_room ON tokens(room_id)",
	"CREATE INDEX IF NOT EXISTS tokens_user ON tokens(user_id)",
	"CREATE INDEX IF NOT EXISTS members_user ON room_members(user_id)",
	// One room token per member and room, kept by the database itself (see save_token).
	"CREATE UNIQUE INDEX IF NOT EXISTS tokens_room_member ON tokens(user_id, room_id) WHERE kind = 3",
};

// Any number, as long as every instance takes the same one before touching the schema.
constexpr const char *schema_lock = "SELECT pg_advisory_xact_lock(7306135718712334617)";

} // namespace

class PostgresStore::Connection {
public:
	Connection(const std::string &conninfo, std::chrono::milliseconds answer_within)
	    : conn_(connect(conninfo, connect_seconds(answer_within), session_options(answer_within))),
	      answer_within_(answer_within)
	{
		if (!conn_)
			throw std::runtime_error("postgresql: out of memory");
		if (PQstatus(conn_.get()) != CONNECTION_OK)
			throw std::runtime_error("cannot open database " + redacted(conninfo) + ": " +
						 PQerrorMessage(conn_.get()));
		// Statements are sent and awaited with a deadline of our own (answer()).
		if (PQsetnonblocking(conn_.get(), 1) != 0)
			throw std::runtime_error(std::string("postgresql: ") + PQerrorMessage(conn_.get()));
	}

	bool healthy() const { return !silent_ && PQstatus(conn_.get()) == CONNECTION_OK; }
	// For an idle connection: healthy, and the server has not hung up meanwhile.
	bool alive() const { return healthy() && idle_socket_open(PQsocket(conn_.get())); }

	// Parameters travel apart from the SQL text, so no value can change what a statement does.
	Result exec(const char *sql, const std::vector<Param> &params = {})
	{
		std::vector<const char *> values;
		for (const auto &p : params) {
			// libpq reads text parameters up to a NUL, and PostgreSQL text cannot hold one:
			// refused rather than cut short.
			if (p && p->find('\0') != std::string::npos)
				throw std::runtime_error("postgresql: text with a NUL byte");
			values.push_back(p ? p->c_str() : nullptr);
		}
		if (!PQsendQueryParams(conn_.get(), sql, static_cast<int>(values.size()), nullptr, values.data(),
				       nullptr, nullptr, 0))
			throw PgError(std::string("postgresql: ") + PQerrorMessage(conn_.get()), "");
		answer();
		// The last result is the statement's; anything before it (none for one statement) goes.
		PGresult *raw = nullptr;
		while (PGresult *next = PQgetResult(conn_.get())) {
			PQclear(raw);
			raw = next;
		}
		Result result(raw);
		const auto status = raw ? PQresultStatus(raw) : PGRES_FATAL_ERROR;
		if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
			const char *state = raw ? PQresultErrorField(raw, PG_DIAG_SQLSTATE) : nullptr;
			throw PgError(std::string("postgresql: ") + PQerrorMessage(conn_.get()), state ? state : "");
		}
		return result;
	}

	// Runs `body` between BEGIN and COMMIT, again when it lost a deadlock or serialization race;
	// rolls back when it throws.
	template <class Body> auto transaction(Body &&body)
	{
		for (int attempt = 1;; ++attempt) {
			exec("BEGIN");
			try {
				auto result = body();
				exec("COMMIT");
				return result;
			} catch (const PgError &e) {
				rollback();
				if (attempt == transaction_attempts ||
				    (e.sqlstate != deadlock_detected && e.sqlstate != serialization_failure))
					throw;
			} catch (...) {
				rollback();
				throw;
			}
		}
	}

private:
	struct Finish {
		void operator()(PGconn *conn) const { PQfinish(conn); }
	};

	static PGconn *connect(const std::string &conninfo, const std::string &connect_timeout,
			       const std::string &options)
	{
		const char *values[std::size(bound_keys)] = {};
		std::copy(std::begin(bound_values), std::end(bound_values), values);
		values[std::size(bound_values)] = connect_timeout.c_str();
		values[std::size(bound_values) + 1] = options.c_str();
		values[std::size(bound_values) + 2] = conninfo.c_str();
		return PQconnectdbParams(bound_keys, values, 1);
	}

	// Sends what is queued and waits until the whole answer is in. A server that is alive ends a
	// long statement itself (statement_timeout); one that stopped (a frozen process, a host gone
	// without a reset) is given up on at the same deadline here, and the connection with it.
	void answer()
	{
		const auto deadline = std::chrono::steady_clock::now() + answer_within_;
		for (;;) {
			const int unsent = PQflush(conn_.get());
			if (unsent < 0)
				throw PgError(std::string("postgresql: ") + PQerrorMessage(conn_.get()), "");
			if (unsent == 0) {
				if (!PQconsumeInput(conn_.get()))
					throw PgError(std::string("postgresql: ") + PQerrorMessage(conn_.get()), "");
				if (!PQisBusy(conn_.get()))
					return;
			}
			const auto left = std::chrono::ceil<std::chrono::milliseconds>(
				deadline - std::chrono::steady_clock::now());
			if (left.count() <= 0) {
				silent_ = true;
				throw PgError("postgresql: no answer within " + std::to_string(answer_within_.count()) +
						      " ms",
					      "");
			}
			pollfd wait{PQsocket(conn_.get()), static_cast<short>(POLLIN | (unsent ? POLLOUT : 0)), 0};
			::poll(&wait, 1, static_cast<int>(left.count()));
		}
	}

	void rollback()
	{
		if (!healthy())
			return;
		try {
			exec("ROLLBACK");
		} catch (const std::exception &) {
			// The connection is dropped when it broke; the server rolls back on its own then.
		}
	}

	std::unique_ptr<PGconn, Finish> conn_;
	const std::chrono::milliseconds answer_within_;
	bool silent_ = false; // gave up waiting: whatever comes later belongs to no caller
};

struct PostgresStore::Pool : ConnectionPool<Connection> {
	using ConnectionPool::ConnectionPool;
};

PostgresStore::PostgresStore(const std::string &conninfo, std::chrono::milliseconds statement_timeout)
    : pool_(std::make_unique<Pool>(
	      [conninfo, statement_timeout] { return std::make_unique<Connection>(conninfo, statement_timeout); }))
{
	// Instances started together would otherwise race on CREATE ... IF NOT EXISTS.
	pool_->with([](Connection &db) {
		return db.transaction([&] {
			db.exec(schema_lock);
			for (const char *statement : schema)
				db.exec(statement);
			return true;
		});
	});
}

PostgresStore::~PostgresStore() = default;

bool PostgresStore::create_user(const User &user, std::int64_t now)
{
	return pool_->with([&](Connection &db) {
		return db.exec("INSERT INTO users(id, username, password_hash, created_at) VALUES($1,$2,$3,$4)"
			       " ON CONFLICT DO NOTHING RETURNING id",
			       {user.id, user.username, user.password_hash, param(now)})
			       .rows() == 1;
	});
}

std::optional<User> PostgresStore::find_user_by_name(const std::string &username)
{
	return pool_->with([&](Connection &db) -> std::optional<User> {
		Result r = db.exec("SELECT id, username, password_hash FROM users WHERE lower(username) = lower($1)",
				   {username});
		if (r.rows() == 0)
			return std::nullopt;
		return User{r.text(0, 0), r.text(0, 1), r.text(0, 2)};
	});
}

void PostgresStore::save_token(TokenKind kind, const std::string &digest, const TokenGrant &grant,
			       std::int64_t expires_at)
{
	const Param kind_text = param(static_cast<std::int64_t>(kind));
	const Param room = grant.room_id.empty() ? Param{} : Param{grant.room_id};
	pool_->with([&](Connection &db) {
		if (kind == TokenKind::Room)
			// One statement: a second token for the same member and room takes the first one's place.
			db.exec("INSERT INTO tokens(digest, kind, user_id, room_id, expires_at) VALUES($1,$2,$3,$4,$5)"
				" ON CONFLICT (user_id, room_id) WHERE kind = 3"
				" DO UPDATE SET digest = EXCLUDED.digest, expires_at = EXCLUDED.expires_at",
				{digest, kind_text, grant.user_id, room, param(expires_at)});
		else
			db.exec("INSERT INTO tokens(digest, kind, user_id, room_id, expires_at) VALUES($1,$2,$3,$4,$5)",
				{digest, kind_text, grant.user_id, room, param(expires_at)});
		return true;
	});
}

std::optional<TokenGrant> PostgresStore::find_token(TokenKind kind, const std::string &digest, std::int64_t now)
{
	return pool_->with([&](Connection &db) -> std::optional<TokenGrant> {
		Result r = db.exec(
			"SELECT t.user_id, t.room_id, u.username FROM tokens t JOIN users u ON u.id = t.user_id"
			" WHERE t.digest = $1 AND t.kind = $2 AND t.expires_at > $3 AND (t.room_id IS NULL OR EXISTS"
			" (SELECT 1 FROM room_members m WHERE m.room_id = t.room_id AND m.user_id = t.user_id))",
			{digest, param(static_cast<std::int64_t>(kind)), param(now)});
		if (r.rows() == 0)
			return std::nullopt;
		return TokenGrant{r.text(0, 0), r.text(0, 1), r.text(0, 2)};
	});
}

std::optional<TokenGrant> PostgresStore::take_token(TokenKind kind, const std::string &digest, std::int64_t now)
{
	// One DELETE ... RETURNING: of two instances taking the same token, only one gets a row.
	return pool_->with([&](Connection &db) -> std::optional<TokenGrant> {
		Result r = db.exec("DELETE FROM tokens t USING users u WHERE u.id = t.user_id AND t.digest = $1"
				   " AND t.kind = $2 RETURNING t.user_id, t.room_id, u.username, t.expires_at",
				   {digest, param(static_cast<std::int64_t>(kind))});
		if (r.rows() == 0 || r.integer(0, 3) <= now)
			return std::nullopt;
		return TokenGrant{r.text(0, 0), r.text(0, 1), r.text(0, 2)};
	});
}

namespace {

std::size_t count(const Result &r)
{
	return static_cast<std::size_t>(r.integer(0, 0));
}

// Locks the user's row, then counts their rooms: a user's creates and joins on any instance
// queue here, so the cap on rooms per user holds. FOR NO KEY UPDATE leaves the row's foreign-key
// checks (a token being saved for the user) free to pass.
template <class Db> std::size_t locked_room_count(Db &db, const std::string &user_id)
{
	db.exec("SELECT 1 FROM users WHERE id = $1 FOR NO KEY UPDATE", {user_id});
	return count(db.exec("SELECT COUNT(*) FROM room_members WHERE user_id = $1", {user_id}));
}

} // namespace

RoomStanding PostgresStore::room_standing(const std::string &user_id, std::int64_t now)
{
	return pool_->with([&](Connection &db) {
		Result r = db.exec("SELECT COUNT(*), COUNT(*) FILTER (WHERE"
				   " (SELECT COUNT(*) FROM room_members o WHERE o.room_id = r.id) >= 2"
				   " OR (r.owner_id = m.user_id AND r.invite_expires_at > $2))"
				   " FROM room_members m JOIN rooms r ON r.id = m.room_id WHERE m.user_id = $1",
				   {user_id, param(now)});
		return RoomStanding{count(r), static_cast<std::size_t>(r.integer(0, 1))};
	});
}

CreateOutcome PostgresStore::create_room(const Room &room, std::size_t max_rooms, std::int64_t now)
{
	return pool_->with([&](Connection &db) {
		return db.transaction([&] {
			if (locked_room_count(db, room.owner_id) >= max_rooms)
				return CreateOutcome::TooManyRooms;
			Result inserted = db.exec(
				"INSERT INTO rooms(id, invite_code, name, owner_id, created_at, last_active_at,"
				" invite_expires_at) VALUES($1,$2,$3,$4,$5,$5,$6) ON CONFLICT DO NOTHING RETURNING id",
				{room.id, room.invite_code, room.name, room.owner_id, param(now),
				 param(room.invite_expires_at)});
			if (inserted.rows() == 0)
				return CreateOutcome::CodeTaken;
			db.exec("INSERT INTO room_members(room_id, user_id, joined_at) VALUES($1,$2,$3)",
				{room.id, room.owner_id, param(now)});
			return CreateOutcome::Created;
		});
	});
}

JoinResult PostgresStore::join_room(const std::string &invite_code, const std::string &user_id, std::size_t max_members,
				    std::size_t max_rooms, std::int64_t now)
{
	return pool_->with([&](Connection &db) {
		return db.transaction([&] {
			JoinResult result;
			// The user's row first, then the room's (the order every transaction here keeps): two
			// joins of the last seat queue on the room's row, and the second counts the first's member.
			const std::size_t rooms = locked_room_count(db, user_id);
			Result room = db.exec("SELECT id, invite_code, name, owner_id, invite_expires_at FROM rooms"
					      " WHERE invite_code = $1 FOR NO KEY UPDATE",
					      {invite_code});
			const bool found = room.rows() == 1;
			std::size_t members = 0;
			if (found) {
				result.room = Room{room.text(0, 0), room.text(0, 1), room.text(0, 2), room.text(0, 3),
						   room.integer(0, 4)};
				Result counts = db.exec("SELECT COUNT(*), COUNT(*) FILTER (WHERE user_id = $2)"
							" FROM room_members WHERE room_id = $1",
							{result.room.id, user_id});
				if (counts.integer(0, 1) > 0) {
					result.outcome = JoinOutcome::AlreadyMember;
					return result;
				}
				members = count(counts);
			}
			result.outcome = join_outcome(found, result.room, rooms, members, max_members, max_rooms, now);
			if (result.outcome != JoinOutcome::Added) {
				result.room = Room{};
				return result;
			}
			db.exec("INSERT INTO room_members(room_id, user_id, joined_at) VALUES($1,$2,$3)",
				{result.room.id, user_id, param(now)});
			db.exec("UPDATE rooms SET last_active_at = $1 WHERE id = $2", {param(now), result.room.id});
			return result;
		});
	});
}

InviteReset PostgresStore::reset_invite(const std::string &room_id, const std::string &owner_id,
					const std::string &new_code, std::int64_t expires_at, std::int64_t now)
{
	return pool_->with([&](Connection &db) {
		try {
			return db.transaction([&] {
				InviteReset result;
				Result room = db.exec("SELECT id, name, owner_id FROM rooms WHERE id = $1 AND owner_id "
						      "= $2 FOR NO KEY UPDATE",
						      {room_id, owner_id});
				if (room.rows() == 0)
					return result;
				result.room =
					Room{room.text(0, 0), new_code, room.text(0, 1), room.text(0, 2), expires_at};
				db.exec("UPDATE rooms SET invite_code = $1, invite_expires_at = $2, last_active_at = $3"
					" WHERE id = $4",
					{new_code, param(expires_at), param(now), room_id});
				Result removed = db.exec("DELETE FROM room_members WHERE room_id = $1 AND user_id <> $2"
							 " RETURNING user_id",
							 {room_id, owner_id});
				for (int i = 0; i < removed.rows(); ++i)
					result.removed.push_back(removed.text(i, 0));
				db.exec("DELETE FROM tokens WHERE room_id = $1 AND user_id <> $2", {room_id, owner_id});
				result.outcome = ResetOutcome::Done;
				return result;
			});
		} catch (const PgError &e) {
			// Another room holds the new code: the caller draws another one.
			if (e.sqlstate != unique_violation)
				throw;
			InviteReset taken;
			taken.outcome = ResetOutcome::CodeTaken;
			return taken;
		}
	});
}

std::vector<Member> PostgresStore::members(const std::string &room_id)
{
	return pool_->with([&](Connection &db) {
		Result r = db.exec("SELECT u.id, u.username FROM room_members m JOIN users u ON u.id = m.user_id"
				   " WHERE m.room_id = $1 ORDER BY m.joined_at, m.seq",
				   {room_id});
		std::vector<Member> out;
		for (int i = 0; i < r.rows(); ++i)
			out.push_back(Member{r.text(i, 0), r.text(i, 1)});
		return out;
	});
}

bool PostgresStore::is_member(const std::string &room_id, const std::string &user_id)
{
	return pool_->with([&](Connection &db) {
		return db.exec("SELECT 1 FROM room_members WHERE room_id = $1 AND user_id = $2", {room_id, user_id})
			       .rows() == 1;
	});
}

std::set<std::pair<std::string, std::string>> PostgresStore::memberships(const std::set<std::string> &room_ids)
{
	return pool_->with([&](Connection &db) {
		Result r = db.exec("SELECT room_id, user_id FROM room_members WHERE room_id = ANY($1::text[])",
				   {text_array(room_ids)});
		std::set<std::pair<std::string, std::string>> out;
		for (int i = 0; i < r.rows(); ++i)
			out.emplace(r.text(i, 0), r.text(i, 1));
		return out;
	});
}

void PostgresStore::touch_room(const std::string &room_id, std::int64_t now)
{
	pool_->with([&](Connection &db) {
		db.exec("UPDATE rooms SET last_active_at = $1 WHERE id = $2", {param(now), room_id});
		return true;
	});
}

std::size_t PostgresStore::sweep(std::int64_t cutoff, const std::set<std::string> &live, std::int64_t now)
{
	return pool_->with([&](Connection &db) {
		return db.transaction([&] {
			Result removed =
				db.exec("DELETE FROM rooms WHERE last_active_at < $1 AND NOT (id = ANY($2::text[]))"
					" RETURNING id",
					{param(cutoff), text_array(live)});
			db.exec("DELETE FROM tokens WHERE expires_at <= $1", {param(now)});
			return static_cast<std::size_t>(removed.rows());
		});
	});
}

} // namespace duetcast
