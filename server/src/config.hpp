#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace duetcast {

// How expensive argon2id is made; "interactive" is libsodium's recommendation for logins,
// "min" exists for tests and benchmarks that create thousands of accounts.
enum class HashStrength { Min, Interactive, Moderate };

// Who may create an account: anyone, holders of an invite a member made, or nobody.
enum class Registration { Open, Invite, Closed };

// Everything the service can be told. Precedence: embedded defaults, then the config file,
// then DUETCAST_* environment variables, then command-line flags.
struct Config {
	std::string listen_host = "127.0.0.1";
	std::uint16_t listen_port = 8080;
	// A SQLite file, or a postgresql:// URL: the database several instances share.
	std::string db_path = "duetcast.sqlite3";
	// Empty: members meet within this process; a redis:// URL: across every instance using it.
	std::string relay_url;
	std::vector<std::string> ice_urls;
	std::string turn_secret;
	std::string tls_cert;
	std::string tls_key;
	int threads = 1;
	// The guest page's folder; empty: the one installed beside the program.
	std::string page_dir;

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

	// Failed logins per account and client address: only that address is slowed down, so
	// nobody can lock an account by its name.
	int login_fail_burst = 10;
	double login_fail_per_second = 1.0 / 30;
	// argon2id runs on its own threads with a bounded queue; beyond it logins get 503.
	int hash_threads = 2;
	int hash_queue = 16;
	// Database work (every REST call, the signalling token) runs on its own threads with a bounded
	// queue, apart from signalling: a database that hangs stops only what needs it, and beyond
	// threads + queue requests get 503 at once. No statement is waited for longer than db_timeout.
	int store_threads = 4;
	int store_queue = 1024;
	int db_timeout_seconds = 10;

	// Room calls (create, join, invites) per account, and failed joins per account and per
	// address: what makes guessing invite codes hopeless.
	int room_burst = 20;
	double room_per_second = 0.1;
	int join_fail_burst = 10;
	double join_fail_per_second = 1.0 / 60;
	// Failed joins of the whole instance, whoever makes them: the ceiling on what a crowd of
	// addresses (a botnet, many IPv6 sites) can guess together.
	int join_fail_total_burst = 100;
	double join_fail_total_per_second = 0.2;
	// Signalling tokens and TURN credentials per account, each its own budget: every signalling
	// token is a stored row and every credential a relay allowance.
	int credential_burst = 30;
	double credential_per_second = 0.5;
	std::size_t max_rooms_per_user = 20;
	// An invite code lets newcomers in this long after it was issued; members may always return.
	std::int64_t invite_code_ttl = 24 * 3600;

	Registration registration = Registration::Open;
	// Registrations of the whole instance: each one is a stored account and an argon2id hash.
	int registration_total_burst = 50;
	double registration_total_per_second = 0.1;
	std::int64_t registration_invite_ttl = 7 * 86400;

	// Client addresses: the socket's peer, unless it is one of these proxies (address or
	// address/prefix) and the header names the client.
	std::vector<std::string> trusted_proxies;
	std::string client_address_header = "X-Forwarded-For";
	// When set, requests must name this host (DNS rebinding, pages driving visitors' browsers).
	std::string public_host;

	std::size_t max_body_bytes = 64 * 1024;
	std::size_t max_ws_message_bytes = 64 * 1024;
	// Frames above this are not read to the end: the connection is closed (1009).
	std::size_t max_ws_frame_bytes = 1024 * 1024;
	// What one signalling connection may have queued for a client that does not read.
	std::size_t ws_outbox_bytes = 1024 * 1024;
	// What all signalling connections together may have queued; beyond it the longest queue goes.
	std::size_t ws_outbox_total_bytes = 64 * 1024 * 1024;
	std::size_t max_ws_per_user = 4;
	std::size_t max_ws_per_address = 64;
	std::size_t max_connections = 20000;
	// Open connections of one client address (an IPv6 /64), so that one host cannot take all of
	// max_connections; a trusted proxy, carrying many clients, is not counted.
	std::size_t max_connections_per_address = 128;
	// A connection that sends nothing for this long is closed: before its TLS handshake ends or
	// its first request starts, and between the requests of a kept-alive one.
	int idle_timeout_seconds = 10;
	// A signalling connection that has not joined a room by then is closed.
	int ws_join_timeout_seconds = 5;
	int request_timeout_seconds = 30;
	// "1.2" or "1.3".
	std::string tls_min_version = "1.2";

	bool has_turn_url() const;
	bool uses_postgresql() const;
	// Empty when the configuration can run; otherwise why not.
	std::string problem() const;
};

// Thrown for anything the operator typed wrong; the text names the setting.
struct ConfigError : std::runtime_error {
	using std::runtime_error::runtime_error;
};

// One setting, as every source names and reads it: the flag --name, the line "name = value" in
// the config file and the environment variable environment(). The usage text, the manual page and
// the README list exactly these.
struct Setting {
	std::string name;
	// What it takes, for the usage text: "N (1..64)", "S", "min|interactive|moderate".
	std::string value;
	std::string help;
	// May be given several times, each adding to the list (comma-separated in one value).
	bool list = false;
	// Sets the value, checking its bounds; throws ConfigError naming the setting. `append` adds to
	// a list instead of replacing it.
	std::function<void(Config &, const std::string &value, bool append)> read;
	// The value as it would be typed (the default, shown on a fresh Config).
	std::function<std::string(const Config &)> show;

	std::string environment() const; // DUETCAST_NAME: upper case, '-' as '_'
};

class ConfigLoader {
public:
	// Reads argv (and, through --config, a file) and the environment given as a map.
	static Config load(int argc, const char *const *argv, const std::map<std::string, std::string> &env);
	static std::map<std::string, std::string> process_environment();
	static std::string usage();
	// Every setting, in the order the usage text lists them.
	static const std::vector<Setting> &settings();

private:
	static const Setting &find(const std::string &key);
	static void apply_file(Config &config, const std::string &path);
};

} // namespace duetcast
