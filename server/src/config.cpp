#include "config.hpp"

#include <cstdlib>
#include <fstream>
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
	return {};
}

void ConfigLoader::apply(Config &config, const std::string &key, const std::string &value, bool append_urls)
{
	if (key == "listen")
		parse_listen(config, value);
	else if (key == "db")
		config.db_path = value;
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
	else
		throw ConfigError("unknown setting: " + key);
}

void ConfigLoader::apply_file(Config &config, const std::string &path)
{
	std::ifstream in(path);
	if (!in)
		throw ConfigError("cannot read config file " + path);
	bool urls_seen = false;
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
		apply(config, key, trim(line.substr(eq + 1)), key == "ice-url" && urls_seen);
		urls_seen = urls_seen || key == "ice-url";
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

	static const char *const env_keys[] = {"listen",      "db",         "ice-url",  "turn-secret",
					       "tls-cert",    "tls-key",    "threads",  "password-hash",
					       "login-burst", "login-rate", "ws-burst", "ws-rate"};
	for (const char *key : env_keys) {
		std::string name = "DUETCAST_";
		for (const char *c = key; *c; ++c)
			name += *c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
		if (auto it = env.find(name); it != env.end() && !it->second.empty())
			apply(config, key, it->second, false);
	}

	bool urls_seen = false;
	for (const auto &[key, value] : flags) {
		if (key == "config")
			continue;
		apply(config, key, value, key == "ice-url" && urls_seen);
		urls_seen = urls_seen || key == "ice-url";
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
	return "usage: duetcast-server [--config FILE] [--listen HOST:PORT] [--db PATH] [--ice-url URL]...\n"
	       "                       [--turn-secret SECRET] [--tls-cert PEM --tls-key PEM] [--threads N]\n"
	       "                       [--password-hash min|interactive|moderate] [--access-token-ttl S]\n"
	       "                       [--ws-token-ttl S] [--turn-ttl S] [--room-idle-ttl S] [--sweep-interval S]\n"
	       "                       [--login-burst N] [--login-rate PER_S] [--ws-burst N] [--ws-rate PER_S]\n"
	       "                       [--request-timeout S]\n"
	       "Every flag also reads from the config file as 'key = value' and from DUETCAST_KEY in the\n"
	       "environment (DUETCAST_TURN_SECRET keeps the secret off the command line).\n";
}

} // namespace duetcast
