#pragma once

#include "server.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

namespace duetcast::testing {

// A private temporary directory, removed with everything in it.
class TempDir {
public:
	TempDir();
	~TempDir();
	const std::filesystem::path &path() const { return path_; }

private:
	std::filesystem::path path_;
};

// The real server in this process on 127.0.0.1 and a free port, with a fresh database file (or,
// when the program runs on the shared backends, a fresh PostgreSQL database and the common Redis).
// Cheap argon2id and generous limits unless the test says otherwise.
class TestServer {
public:
	using Tweak = std::function<void(Config &)>;

	explicit TestServer(Tweak tweak = {}, std::filesystem::path db = {});
	~TestServer();

	std::uint16_t port() const { return port_; }
	Clock &clock() { return *clock_; }
	const std::filesystem::path &db_path() const { return db_; }
	Server &server() { return *server_; }
	void stop();

	static Config base_config();

private:
	std::unique_ptr<TempDir> dir_;
	std::filesystem::path db_;
	std::shared_ptr<Clock> clock_;
	std::unique_ptr<Server> server_;
	std::thread thread_;
	std::uint16_t port_ = 0;
};

} // namespace duetcast::testing
