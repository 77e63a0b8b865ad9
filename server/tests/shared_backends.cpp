#include "shared_backends.hpp"

#include "coturn.hpp"
#include "redis_connection.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <csignal>
#include <pwd.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace duetcast::testing {
namespace {

using namespace std::chrono_literals;

// The newest PostgreSQL server Debian installed, e.g. /usr/lib/postgresql/15/bin.
fs::path postgres_bin()
{
	fs::path best;
	std::error_code ec;
	for (const auto &entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
		const fs::path bin = entry.path() / "bin";
		if (fs::exists(bin / "initdb") && fs::exists(bin / "postgres") &&
		    (best.empty() ||
		     std::stoi(entry.path().filename().string()) > std::stoi(best.parent_path().filename().string())))
			best = bin;
	}
	return best;
}

const char *const redis_server = "/usr/bin/redis-server";

// postgres will not run as root: as root, it runs as "nobody" and gets what it writes. Every
// server is started through setpriv with a parent-death signal, so a test program that crashes
// does not leave its servers running.
struct RunAs {
	bool drop = false;
	uid_t uid = 0;
	gid_t gid = 0;

	explicit RunAs(bool never_root) : drop(never_root && geteuid() == 0)
	{
		if (!drop)
			return;
		const passwd *nobody = getpwnam("nobody");
		if (!nobody)
			throw std::runtime_error("no user 'nobody' to run postgres as");
		uid = nobody->pw_uid;
		gid = nobody->pw_gid;
	}

	// `on_orphan`: the signal that stops the program once the test program is gone.
	std::pair<std::string, std::vector<std::string>> command(const fs::path &program, std::vector<std::string> args,
								 const char *on_orphan = "TERM") const
	{
		std::vector<std::string> wrapped{std::string("--pdeathsig=") + on_orphan};
		if (drop)
			wrapped.insert(wrapped.end(), {"--reuid=" + std::to_string(uid),
						       "--regid=" + std::to_string(gid), "--clear-groups"});
		wrapped.push_back("--");
		wrapped.push_back(program.string());
		wrapped.insert(wrapped.end(), args.begin(), args.end());
		return {"setpriv", wrapped};
	}

	void own(const fs::path &path) const
	{
		if (drop && chown(path.c_str(), uid, gid) != 0)
			throw std::runtime_error("chown " + path.string() + " failed");
	}
};

struct PgFinish {
	void operator()(PGconn *conn) const { PQfinish(conn); }
};

// A setup step that must end by itself in time.
void run_to_end(const std::pair<std::string, std::vector<std::string>> &command, const fs::path &log, const char *what)
{
	ChildProcess child(command.first, command.second, log.string());
	if (child.wait_exit(60s) != 0) {
		std::ifstream in(log);
		std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
		throw std::runtime_error(std::string(what) + " failed: " + text);
	}
}

// Skips every test of a program that asked for the shared backends when they are not installed.
class SkipWithoutBackends : public ::testing::Environment {
public:
	void SetUp() override
	{
		if (!SharedBackends::selected())
			return;
		if (const std::string absent = SharedBackends::missing(); !absent.empty())
			GTEST_SKIP() << "PostgreSQL/Redis tests skipped: " << absent
				     << " not installed (scripts/install-deps.sh installs it)";
	}
};

[[maybe_unused]] ::testing::Environment *const skip_without_backends =
	::testing::AddGlobalTestEnvironment(new SkipWithoutBackends);

} // namespace

Postgres::Postgres()
{
	const fs::path bin = postgres_bin();
	const RunAs as(true);
	// Others may pass through the folder to what "nobody" owns inside it, and no further.
	fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
	const fs::path data = dir_.path() / "data", sockets = dir_.path() / "sockets", pwfile = dir_.path() / "pwfile";
	for (const auto &folder : {data, sockets}) {
		fs::create_directory(folder);
		fs::permissions(folder, fs::perms::owner_all);
		as.own(folder);
	}
	std::ofstream(pwfile) << password << "\n";
	as.own(pwfile);
	run_to_end(as.command(bin / "initdb", {"-D", data.string(), "-U", "duetcast", "--pwfile=" + pwfile.string(),
					       "--auth=scram-sha-256", "--locale=C", "-E", "UTF8", "--no-sync"}),
		   dir_.path() / "initdb.log", "initdb");
	port_ = free_port(false);
	// A throwaway cluster: durability off for speed.
	const auto server = as.command(bin / "postgres",
				       {"-D", data.string(), "-p", std::to_string(port_), "-k", sockets.string(), "-c",
					"listen_addresses=127.0.0.1", "-c", "fsync=off", "-c", "synchronous_commit=off",
					"-c", "full_page_writes=off", "-c", "max_connections=300"},
				       "INT");
	child_ = std::make_unique<ChildProcess>(server.first, server.second, (dir_.path() / "postgres.log").string());
	const std::string ping = "host=127.0.0.1 port=" + std::to_string(port_) + " dbname=postgres connect_timeout=1";
	for (auto deadline = std::chrono::steady_clock::now() + 20s; PQping(ping.c_str()) != PQPING_OK;) {
		if (std::chrono::steady_clock::now() > deadline || !child_->running())
			throw std::runtime_error("postgres did not start, see " +
						 (dir_.path() / "postgres.log").string());
		std::this_thread::sleep_for(50ms);
	}
}

Postgres::~Postgres()
{
	// Fast shutdown: open sessions are ended, not waited for.
	child_->send_signal(SIGINT);
	if (child_->wait_exit(5s) == -1)
		child_->terminate();
}

std::string Postgres::url(const std::string &database) const
{
	return "postgresql://duetcast:" + std::string(password) + "@127.0.0.1:" + std::to_string(port_) + "/" +
	       database;
}

std::string Postgres::create_database()
{
	const std::string name = "test" + std::to_string(++databases_);
	std::unique_ptr<PGconn, PgFinish> conn(PQconnectdb(url("postgres").c_str()));
	if (PQstatus(conn.get()) != CONNECTION_OK)
		throw std::runtime_error(std::string("postgres: ") + PQerrorMessage(conn.get()));
	PGresult *result = PQexec(conn.get(), ("CREATE DATABASE " + name).c_str());
	const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
	PQclear(result);
	if (!ok)
		throw std::runtime_error(std::string("CREATE DATABASE: ") + PQerrorMessage(conn.get()));
	return url(name);
}

void Postgres::freeze(bool frozen)
{
	// The postmaster first when stopping (it starts no new backend then), last when resuming.
	const pid_t postmaster = child_->pid();
	std::vector<pid_t> backends;
	for (const auto &entry : fs::directory_iterator("/proc")) {
		const std::string name = entry.path().filename().string();
		if (name.find_first_not_of("0123456789") != std::string::npos)
			continue;
		std::ifstream stat(entry.path() / "stat");
		std::string line;
		std::getline(stat, line);
		// "pid (comm) state ppid ...": the command may hold spaces and parentheses.
		const auto close = line.rfind(')');
		if (close == std::string::npos)
			continue;
		std::istringstream rest(line.substr(close + 1));
		std::string state;
		pid_t parent = 0;
		rest >> state >> parent;
		if (parent == postmaster)
			backends.push_back(static_cast<pid_t>(std::stol(name)));
	}
	if (frozen)
		kill(postmaster, SIGSTOP);
	for (const pid_t backend : backends)
		kill(backend, frozen ? SIGSTOP : SIGCONT);
	if (!frozen)
		kill(postmaster, SIGCONT);
}

void Redis::freeze(bool frozen)
{
	child_->send_signal(frozen ? SIGSTOP : SIGCONT);
}

Redis::Redis()
{
	port_ = free_port(false);
	start();
}

void Redis::start()
{
	const auto server = RunAs(false).command(redis_server, {"--port", std::to_string(port_), "--bind", "127.0.0.1",
								"--save", "", "--appendonly", "no", "--requirepass",
								password, "--dir", dir_.path().string()});
	child_ = std::make_unique<ChildProcess>(server.first, server.second, (dir_.path() / "redis.log").string());
	const RedisAddress address = RedisAddress::parse(url());
	for (auto deadline = std::chrono::steady_clock::now() + 10s;;) {
		try {
			RedisConnection(address, 1s).command({"PING"});
			return;
		} catch (const std::exception &) {
			if (std::chrono::steady_clock::now() > deadline || !child_->running())
				throw std::runtime_error("redis-server did not start");
			std::this_thread::sleep_for(50ms);
		}
	}
}

void Redis::restart()
{
	child_->terminate();
	start();
}

Redis::~Redis()
{
	child_->terminate();
}

std::string Redis::url() const
{
	return "redis://:" + std::string(password) + "@127.0.0.1:" + std::to_string(port_);
}

std::string SharedBackends::missing()
{
	if (postgres_bin().empty())
		return "PostgreSQL (initdb, postgres)";
	if (!fs::exists(redis_server))
		return "redis-server";
	return {};
}

bool SharedBackends::selected()
{
	const char *backend = std::getenv("DUETCAST_TEST_BACKEND");
	return backend && std::string(backend) == "postgresql-redis";
}

SharedBackends &SharedBackends::get()
{
	// Left to the end of the program, which stops both servers.
	static SharedBackends backends;
	return backends;
}

std::string SharedBackends::database(const std::string &name)
{
	std::lock_guard<std::mutex> lock(mutex_);
	if (name.empty())
		return postgres_.create_database();
	auto &url = named_[name];
	if (url.empty())
		url = postgres_.create_database();
	return url;
}

} // namespace duetcast::testing
