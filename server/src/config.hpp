#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace duetcast {

// How expensive argon2id is made; "interactive" is libsodium's recommendation for logins,
// "min" exists for tests and benchmarks that create thousands of accounts.
enum class HashStrength { Min, Interactive, Moderate };

// Everything the service can be told. Precedence: embedded defaults, then the config file,
// then DUETCAST_* environment variables, then command-line flags.
struct Config {
	std::string listen_host = "127.0.0.1";
	std::uint16_t listen_port = 8080;
	std::string db_path = "duetcast.sqlite3";
	std::vector<std::string> ice_urls;
	std::string turn_secret;
	std::string tls_cert;
	std::string tls_key;
	int threads = 1;

	std::int64_t access_token_ttl = 12 * 3600;
	std::int64_t ws_token_ttl = 60;
	std::int64_t turn_credential_ttl = 3600;
	std::int64_t room_idle_ttl = 24 * 3600;
	std::int64_t sweep_interval = 60;

	HashStrength hash_strength = HashStrength::Interactive;
	// Login and registration attempts per client address: a burst, then one per refill period.
	int login_burst = 10;
	double login_per_second = 0.2;
	// Signalling frames per connection: a burst, then this steady rate.
	int ws_burst = 200;
	double ws_per_second = 50.0;

	std::size_t max_body_bytes = 64 * 1024;
	std::size_t max_ws_message_bytes = 64 * 1024;
	int request_timeout_seconds = 30;

	bool has_turn_url() const;
	// Empty when the configuration can run; otherwise why not.
	std::string problem() const;
};

// Thrown for anything the operator typed wrong; the text names the setting.
struct ConfigError : std::runtime_error {
	using std::runtime_error::runtime_error;
};

class ConfigLoader {
public:
	// Reads argv (and, through --config, a file) and the environment given as a map.
	static Config load(int argc, const char *const *argv, const std::map<std::string, std::string> &env);
	static std::map<std::string, std::string> process_environment();
	static std::string usage();

private:
	static void apply(Config &config, const std::string &key, const std::string &value, bool append_urls);
	static void apply_file(Config &config, const std::string &path);
};

} // namespace duetcast
