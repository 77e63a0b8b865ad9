#pragma once

#include "child_process.hpp"
#include "in_process_server.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace duetcast::testing {

// Debian's PostgreSQL on 127.0.0.1 and a free port: a private cluster made by initdb in a temporary
// folder (its socket folder too), run as an unprivileged user when the tests run as root
// (postgres refuses root). Password login, so the service is tested with a secret in its URL.
class Postgres {
public:
	Postgres();
	~Postgres();
	// A URL of a fresh, empty database.
	std::string create_database();
	// Stops (SIGSTOP) or resumes (SIGCONT) the whole server, the postmaster and every backend:
	// a database that hangs without closing a connection.
	void freeze(bool frozen);
	static constexpr const char *password = "pg-secret-7f3a";

private:
	std::string url(const std::string &database) const;

	TempDir dir_;
	std::uint16_t port_ = 0;
	int databases_ = 0;
	std::unique_ptr<ChildProcess> child_;
};

// Debian's redis-server on 127.0.0.1 and a free port, nothing written to disk, with a password.
class Redis {
public:
	Redis();
	~Redis();
	std::string url() const;
	// Stops the server and starts a new one on the same port, empty.
	void restart();
	// Stops (SIGSTOP) or resumes (SIGCONT) the server: connections stay open and unanswered.
	void freeze(bool frozen);
	static constexpr const char *password = "redis-secret-91c2";

private:
	void start();

	TempDir dir_;
	std::uint16_t port_ = 0;
	std::unique_ptr<ChildProcess> child_;
};

// One PostgreSQL and one Redis for the whole test program, started on first use.
class SharedBackends {
public:
	// Empty when both can run here; otherwise which program is missing.
	static std::string missing();
	// true when this test program runs its TestServers on PostgreSQL and Redis
	// (DUETCAST_TEST_BACKEND=postgresql-redis).
	static bool selected();
	static SharedBackends &get();

	// A database URL: the same one again for the same `name` (a server restarted on its data).
	std::string database(const std::string &name = {});
	std::string relay_url() const { return redis_.url(); }
	Redis &redis() { return redis_; }
	Postgres &postgres() { return postgres_; }

private:
	Postgres postgres_;
	Redis redis_;
	std::mutex mutex_;
	std::map<std::string, std::string> named_;
};

} // namespace duetcast::testing
