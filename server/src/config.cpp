#include "config.hpp"

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

extern char **environ;

namespace duetcast {
namespace {

std::string trim(const std::string &s)
{
	const auto begin = s.find_first_not_of(" \t\r\n");
	if (begin == std::string::npos)
		return {};
	const auto end = s.find_last_not_of(" \t\r\n");
	return s.substr(begin, end - begin + 1);
}

std::int64_t to_int(const std::string &key, const std::string &value, std::int64_t min, std::int64_t max)
{
	try {
		std::size_t used = 0;
		const long long v = std::stoll(value, &used);
		if (used == value.size() && v >= min && v <= max)
			return v;
	} catch (const std::exception &) {
	}
	throw ConfigError("invalid value for " + key + ": " + value);
}

double to_double(const std::string &key, const std::string &value)
{
	try {
		std::size_t used = 0;
		const double v = std::stod(value, &used);
		if (used == value.size() && v > 0)
			return v;
	} catch (const std::exception &) {
	}
	throw ConfigError("invalid value for " + key + ": " + value);
}

// Settings that may be given several times, each adding to the list.
bool is_list(const std::string &key)
{
	return key == "ice-url" || key == "trusted-proxy";
}

void parse_listen(Config &config, const std::string &value)
{
	const auto colon = value.rfind(':');
	if (colon == std::string::npos || colon == 0)
		throw ConfigError("listen must be HOST:PORT, got " + value);
	std::string host = value.substr(0, colon);
	if (host.size() > 2 && host.front() == '[' && host.back() == ']')
		host = host.substr(1, host.size() - 2);
	config.listen_host = host;
	config.listen_port = static_cast<std::uint16_t>(to_int("listen", value.substr(colon + 1), 0, 65535));
}

} // namespace

bool Config::has_turn_url() const
{
	for (const auto &url : ice_urls)
		if (url.rfind("turn:", 0) == 0 || url.rfind("turns:", 0) == 0)
			return true;
	return false;
}

bool Config::uses_postgresql() const
{
	return db_path.rfind("postgresql://", 0) == 0 || db_path.rfind("postgres://", 0) == 0;
}

std::string Config::problem() const
{
	// The plug-in waits for a non-empty ICE server list before it signals at all.
	if (ice_urls.empty())
		return "no ICE server configured (give at least one --ice-url stun:... or turn:...)";
	for (const auto &url : ice_urls)
		if (url.rfind("stun:", 0) != 0 && url.rfind("stuns:", 0) != 0 && url.rfind("turn:", 0) != 0 &&
		    url.rfind("turns:", 0) != 0)
			return "ICE URL must start with stun:, stuns:, turn: or turns:, got " + url;
	if (has_turn_url() && turn_secret.empty())
		return "a TURN URL needs --turn-secret (coturn's static-auth-secret)";
	if (tls_cert.empty() != tls_key.empty())
		return "TLS needs both --tls-cert and --tls-key";
	if (!relay_url.empty() && relay_url.rfind("redis://", 0) != 0)
		return "--relay must be a redis:// URL";
	return {};
}

void ConfigLoader::apply(Config &config, const std::string &key, const std::string &value, bool append_urls)
{
	if (key == "listen")
		parse_listen(config, value);
	else if (key == "db")
		config.db_path = value;
	else if (key == "relay")
		config.relay_url = value;
	else if (key == "ice-url") {
		if (!append_urls)
			config.ice_urls.clear();
		// Environment and file values may carry several URLs separated by commas.
		std::stringstream list(value);
		for (std::string url; std::getline(list, url, ',');)
			if (!trim(url).empty())
				config.ice_urls.push_back(trim(url));
	} else if (key == "turn-secret")
		config.turn_secret = value;
	else if (key == "tls-cert")
		config.tls_cert = value;
	else if (key == "tls-key")
		config.tls_key = value;
	else if (key == "page-dir")
		config.page_dir = value;
	else if (key == "threads")
		config.threads = static_cast<int>(to_int(key, value, 1, 64));
	else if (key == "access-token-ttl")
		config.access_token_ttl = to_int(key, value, 1, 365LL * 86400);
	else if (key == "ws-token-ttl")
		config.ws_token_ttl = to_int(key, value, 1, 3600);
	else if (key == "turn-ttl")
		config.turn_credential_ttl = to_int(key, value, 1, 7LL * 86400);
	else if (key == "room-idle-ttl")
		config.room_idle_ttl = to_int(key, value, 1, 365LL * 86400);
	else if (key == "sweep-interval")
		config.sweep_interval = to_int(key, value, 1, 86400);
	else if (key == "password-hash") {
		if (value == "min")
			config.hash_strength = HashStrength::Min;
		else if (value == "interactive")
			config.hash_strength = HashStrength::Interactive;
		else if (value == "moderate")
			config.hash_strength = HashStrength::Moderate;
		else
			throw ConfigError("password-hash must be min, interactive or moderate");
	} else if (key == "login-burst")
		config.login_burst = static_cast<int>(to_int(key, value, 1, 1000000));
	else if (key == "login-rate")
		config.login_per_second = to_double(key, value);
	else if (key == "ws-burst")
		config.ws_burst = static_cast<int>(to_int(key, value, 1, 1000000));
	else if (key == "ws-rate")
		config.ws_per_second = to_double(key, value);
	else if (key == "request-timeout")
		config.request_timeout_seconds = static_cast<int>(to_int(key, value, 1, 3600));
	else if (key == "login-fail-burst")
		config.login_fail_burst = static_cast<int>(to_int(key, value, 1, 1000000));
	else if (key == "login-fail-rate")
		config.login_fail_per_second = to_double(key, value);
	else if (key == "hash-threads")
		config.hash_threads = static_cast<int>(to_int(key, value, 1, 64));
	else if (key == "hash-queue")
		config.hash_queue = static_cast<int>(to_int(key, value, 0, 100000));
	else if (key == "store-threads")
		config.store_threads = static_cast<int>(to_int(key, value, 1, 256));
	else if (key == "store-queue")
		config.store_queue = static_cast<int>(to_int(key, value, 0, 100000));
	else if (key == "db-timeout")
		config.db_timeout_seconds = static_cast<int>(to_int(key, value, 1, 3600));
	else if (key == "room-burst")
		config.room_burst = static_cast<int>(to_int(key, value, 1, 1000000));
	else if (key == "room-rate")
		config.room_per_second = to_double(key, value);
	else if (key == "join-fail-burst")
		config.join_fail_burst = static_cast<int>(to_int(key, value, 1, 1000000));
	else if (key == "join-fail-rate")
		config.join_fail_per_second = to_double(key, value);
	else if (key == "credential-burst")
		config.credential_burst = static_cast<int>(to_int(key, value, 1, 1000000));
	else if (key == "credential-rate")
		config.credential_per_second = to_double(key, value);
	else if (key == "max-rooms-per-user")
		config.max_rooms_per_user = static_cast<std::size_t>(to_int(key, value, 1, 1000000));
	else if (key == "invite-code-ttl")
		config.invite_code_ttl = to_int(key, value, 1, 365LL * 86400);
	else if (key == "registration") {
		if (value == "open")
			config.registration = Registration::Open;
		else if (value == "invite")
			config.registration = Registration::Invite;
		else if (value == "closed")
			config.registration = Registration::Closed;
		else
			throw ConfigError("registration must be open, invite or closed");
	} else if (key == "registration-invite-ttl")
		config.registration_invite_ttl = to_int(key, value, 1, 365LL * 86400);
	else if (key == "trusted-proxy") {
		if (!append_urls)
			config.trusted_proxies.clear();
		std::stringstream list(value);
		for (std::string proxy; std::getline(list, proxy, ',');)
			if (!trim(proxy).empty())
				config.trusted_proxies.push_back(trim(proxy));
	} else if (key == "client-address-header")
		config.client_address_header = value;
	else if (key == "public-host")
		config.public_host = value;
	else if (key == "ws-outbox-bytes")
		config.ws_outbox_bytes = static_cast<std::size_t>(to_int(key, value, 1024, 1LL << 30));
	else if (key == "ws-outbox-total-bytes")
		config.ws_outbox_total_bytes = static_cast<std::size_t>(to_int(key, value, 1024, 1LL << 40));
	else if (key == "max-ws-per-user")
		config.max_ws_per_user = static_cast<std::size_t>(to_int(key, value, 1, 1000000));
	else if (key == "max-ws-per-address")
		config.max_ws_per_address = static_cast<std::size_t>(to_int(key, value, 1, 1000000));
	else if (key == "max-connections")
		config.max_connections = static_cast<std::size_t>(to_int(key, value, 1, 10000000));
	else if (key == "max-connections-per-address")
		config.max_connections_per_address = static_cast<std::size_t>(to_int(key, value, 1, 10000000));
	else if (key == "idle-timeout")
		config.idle_timeout_seconds = static_cast<int>(to_int(key, value, 1, 3600));
	else if (key == "ws-join-timeout")
		config.ws_join_timeout_seconds = static_cast<int>(to_int(key, value, 1, 3600));
	else if (key == "tls-min-version") {
		if (value != "1.2" && value != "1.3")
			throw ConfigError("tls-min-version must be 1.2 or 1.3");
		config.tls_min_version = value;
	} else
		throw ConfigError("unknown setting: " + key);
}

void ConfigLoader::apply_file(Config &config, const std::string &path)
{
	std::ifstream in(path);
	if (!in)
		throw ConfigError("cannot read config file " + path);
	std::set<std::string> repeated;
	int line_no = 0;
	for (std::string line; std::getline(in, line);) {
		++line_no;
		line = trim(line);
		if (line.empty() || line[0] == '#')
			continue;
		const auto eq = line.find('=');
		if (eq == std::string::npos)
			throw ConfigError(path + ":" + std::to_string(line_no) + ": expected key = value");
		const std::string key = trim(line.substr(0, eq));
		apply(config, key, trim(line.substr(eq + 1)), repeated.count(key) > 0);
		if (is_list(key))
			repeated.insert(key);
	}
}

Config ConfigLoader::load(int argc, const char *const *argv, const std::map<std::string, std::string> &env)
{
	Config config;
	std::vector<std::pair<std::string, std::string>> flags;
	for (int i = 1; i < argc; ++i) {
		std::string arg = argv[i];
		if (arg.rfind("--", 0) != 0)
			throw ConfigError("unexpected argument: " + arg);
		arg = arg.substr(2);
		std::string value;
		if (const auto eq = arg.find('='); eq != std::string::npos) {
			value = arg.substr(eq + 1);
			arg = arg.substr(0, eq);
		} else if (arg == "help") {
			throw ConfigError(usage());
		} else {
			if (i + 1 >= argc)
				throw ConfigError("--" + arg + " needs a value");
			value = argv[++i];
		}
		flags.emplace_back(arg, value);
	}

	for (const auto &[key, value] : flags)
		if (key == "config")
			apply_file(config, value);
	if (auto it = env.find("DUETCAST_CONFIG"); it != env.end() && !it->second.empty())
		apply_file(config, it->second);

	static const char *const env_keys[] = {"listen",        "db",
					       "relay",         "ice-url",
					       "turn-secret",   "tls-cert",
					       "tls-key",       "threads",
					       "password-hash", "login-burst",
					       "login-rate",    "ws-burst",
					       "ws-rate",       "registration",
					       "trusted-proxy", "client-address-header",
					       "public-host",   "max-connections",
					       "page-dir"};
	for (const char *key : env_keys) {
		std::string name = "DUETCAST_";
		for (const char *c = key; *c; ++c)
			name += *c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
		if (auto it = env.find(name); it != env.end() && !it->second.empty())
			apply(config, key, it->second, false);
	}

	std::set<std::string> repeated;
	for (const auto &[key, value] : flags) {
		if (key == "config")
			continue;
		apply(config, key, value, repeated.count(key) > 0);
		if (is_list(key))
			repeated.insert(key);
	}
	return config;
}

std::map<std::string, std::string> ConfigLoader::process_environment()
{
	std::map<std::string, std::string> env;
	for (char **e = environ; e && *e; ++e) {
		const std::string entry = *e;
		if (entry.rfind("DUETCAST_", 0) != 0)
			continue;
		const auto eq = entry.find('=');
		if (eq != std::string::npos)
			env[entry.substr(0, eq)] = entry.substr(eq + 1);
	}
	return env;
}

std::string ConfigLoader::usage()
{
	return "usage: duetcast-server [--config FILE] [--listen HOST:PORT] [--db PATH|postgresql://...]\n"
	       "                       [--relay redis://...] [--ice-url URL]...\n"
	       "                       [--turn-secret SECRET] [--tls-cert PEM --tls-key PEM] [--threads N]\n"
	       "                       [--password-hash min|interactive|moderate] [--access-token-ttl S]\n"
	       "                       [--ws-token-ttl S] [--turn-ttl S] [--room-idle-ttl S] [--sweep-interval S]\n"
	       "                       [--login-burst N] [--login-rate PER_S] [--ws-burst N] [--ws-rate PER_S]\n"
	       "                       [--request-timeout S] [--login-fail-burst N] [--login-fail-rate PER_S]\n"
	       "                       [--hash-threads N] [--hash-queue N] [--room-burst N] [--room-rate PER_S]\n"
	       "                       [--store-threads N] [--store-queue N] [--db-timeout S]\n"
	       "                       [--join-fail-burst N] [--join-fail-rate PER_S] [--max-rooms-per-user N]\n"
	       "                       [--credential-burst N] [--credential-rate PER_S]\n"
	       "                       [--invite-code-ttl S] [--registration open|invite|closed]\n"
	       "                       [--registration-invite-ttl S] [--trusted-proxy ADDR[/PREFIX]]...\n"
	       "                       [--client-address-header NAME] [--public-host NAME]\n"
	       "                       [--ws-outbox-bytes N] [--ws-outbox-total-bytes N]\n"
	       "                       [--max-ws-per-user N] [--max-ws-per-address N]\n"
	       "                       [--max-connections N] [--max-connections-per-address N]\n"
	       "                       [--idle-timeout S] [--ws-join-timeout S] [--tls-min-version 1.2|1.3]\n"
	       "                       [--page-dir DIR]\n"
	       "Every flag also reads from the config file as 'key = value' and from DUETCAST_KEY in the\n"
	       "environment (DUETCAST_TURN_SECRET keeps the secret off the command line, DUETCAST_DB and\n"
	       "DUETCAST_RELAY the passwords in database and relay URLs).\n";
}

} // namespace duetcast
