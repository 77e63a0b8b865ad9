#include "in_process_server.hpp"

#include "log.hpp"
#include "shared_backends.hpp"

#include <cstdlib>
#include <stdexcept>

namespace duetcast::testing {

TempDir::TempDir()
{
	std::string pattern = (std::filesystem::temp_directory_path() / "duetcast-test-XXXXXX").string();
	if (!mkdtemp(pattern.data()))
		throw std::runtime_error("mkdtemp failed");
	path_ = pattern;
}

TempDir::~TempDir()
{
	std::error_code ignored;
	std::filesystem::remove_all(path_, ignored);
}

Config TestServer::base_config()
{
	Config config;
	config.listen_host = "127.0.0.1";
	config.listen_port = 0;
	config.ice_urls = {"stun:127.0.0.1:3478", "turn:127.0.0.1:3478?transport=udp"};
	config.turn_secret = "test-secret";
	config.hash_strength = HashStrength::Min;
	config.login_burst = 1000;
	config.login_per_second = 1000;
	config.login_fail_burst = 1000;
	config.room_burst = 1000;
	config.room_per_second = 1000;
	config.join_fail_burst = 1000;
	config.join_fail_total_burst = 100000;
	config.registration_total_burst = 100000;
	config.registration_total_per_second = 1000;
	config.max_rooms_per_user = 1000;
	return config;
}

TestServer::TestServer(Tweak tweak, std::filesystem::path db) : clock_(std::make_shared<Clock>())
{
	Log::set_quiet(true);
	const bool named = !db.empty();
	if (db.empty()) {
		dir_ = std::make_unique<TempDir>();
		db = dir_->path() / "duetcast.sqlite3";
	}
	db_ = db;
	Config config = base_config();
	config.db_path = db_.string();
	if (SharedBackends::selected()) {
		// The same tests on the shared store and relay; a named file stands for a named database.
		SharedBackends &shared = SharedBackends::get();
		config.db_path = shared.database(named ? db_.string() : std::string());
		config.relay_url = shared.relay_url();
	}
	if (tweak)
		tweak(config);
	server_ = std::make_unique<Server>(config, clock_);
	port_ = server_->start();
	thread_ = std::thread([this] { server_->run(); });
}

TestServer::~TestServer()
{
	stop();
}

void TestServer::stop()
{
	if (!thread_.joinable())
		return;
	server_->stop();
	thread_.join();
}

} // namespace duetcast::testing
