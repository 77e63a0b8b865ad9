/*
 * Builds the configuration from one table of settings that the command line, the config file, the
 * environment and the usage text all go through. A row pairs a name with a function that reads
 * text into a Config field and one that shows the field as text; small factories make the rows, so
 * parsing and bounds checks are written once per kind of value. Loading starts from the defaults
 * in Config, lets later sources overwrite earlier ones and throws ConfigError at the first bad
 * value. Rules that span several settings are in problem(), which loading does not call, so the
 * caller has to ask.
 */
#include "config.hpp"

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

// The POSIX environment: an array of NAME=value strings that ends with a null pointer.
extern char **environ;

namespace duetcast {
namespace {

std::string trim(const std::string &s)
{
	const auto begin = s.find_first_not_of(" \t\r\n");
	// Blank text has no first character to keep; without this return, substr would get npos as its
	// start and throw.
	if (begin == std::string::npos)
		return {};
	const auto end = s.find_last_not_of(" \t\r\n");
	return s.substr(begin, end - begin + 1);
}

// stoll stops at the first character it cannot use, so comparing `used` with the length refuses
// "10s". Empty text and numbers too large for long long make stoll throw; that is swallowed so
// that every failure ends in the one error that names the key.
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
		// The comparison also refuses NaN, for which v > 0 is false.
		if (used == value.size() && v > 0)
			return v;
	} catch (const std::exception &) {
	}
	throw ConfigError("invalid value for " + key + ": " + value);
}

std::string join(const std::vector<std::string> &items, const char *separator)
{
	std::string out;
	for (const auto &item : items)
		out += (out.empty() ? "" : separator) + item;
	return out;
}

// The rows of the table. Each reads into one field of Config and shows that same field.

template <class T>
Setting integer(const char *name, T Config::*field, std::int64_t min, std::int64_t max, const char *unit,
		const char *help)
{
	// The closures copy the name pointer, not its characters, so callers must pass a string that
	// outlives the table, such as a literal. The cast to T is unchecked, so the bounds must fit
	// the field's type. With threads at 1..64, "65" throws in to_int before the field is touched.
	return {name,
		std::string(unit) + " (" + std::to_string(min) + ".." + std::to_string(max) + ")",
		help,
		false,
		[=](Config &c, const std::string &v, bool) { c.*field = static_cast<T>(to_int(name, v, min, max)); },
		[=](const Config &c) { return std::to_string(c.*field); }};
}

// Per second, above zero.
Setting rate(const char *name, double Config::*field, const char *help)
{
	return {name,
		"PER_S",
		help,
		false,
		[=](Config &c, const std::string &v, bool) { c.*field = to_double(name, v); },
		[=](const Config &c) {
			// A stream prints 0.2 as "0.2" and 1/30 as "0.0333333", where std::to_string would pad
			// the first to "0.200000".
			std::ostringstream out;
			out << c.*field;
			return out.str();
		}};
}

Setting text(const char *name, std::string Config::*field, const char *value, const char *help)
{
	return {name,
		value,
		help,
		false,
		[=](Config &c, const std::string &v, bool) { c.*field = v; },
		[=](const Config &c) { return c.*field; }};
}

Setting list(const char *name, std::vector<std::string> Config::*field, const char *value, const char *help)
{
	return {name,
		value,
		help,
		true,
		[=](Config &c, const std::string &v, bool append) {
			// The first value a source gives replaces the list left by an earlier source; repeats
			// within that source add to it.
			if (!append)
				(c.*field).clear();
			// Blank items are dropped, so "a, ,b" gives a and b, and a blank value without append
			// leaves the list empty.
			std::stringstream items(v);
			for (std::string item; std::getline(items, item, ',');)
				if (!trim(item).empty())
					(c.*field).push_back(trim(item));
		},
		[=](const Config &c) { return join(c.*field, ","); }};
}

template <class E>
Setting choice(const char *name, E Config::*field, std::vector<std::pair<std::string, E>> choices, const char *help)
{
	std::vector<std::string> names;
	for (const auto &[text, value] : choices)
		names.push_back(text);
	// Serves as both the usage text's value column and the error message, so the two cannot drift
	// apart from the choices.
	const std::string allowed = join(names, "|");
	return {name,
		allowed,
		help,
		false,
		[=](Config &c, const std::string &v, bool) {
			// The match is exact, including case: "Open" is refused where "open" is a choice.
			for (const auto &[text, value] : choices)
				if (v == text) {
					c.*field = value;
					return;
				}
			throw ConfigError(std::string(name) + " must be one of " + allowed + ", got " + v);
		},
		[=](const Config &c) {
			for (const auto &[text, value] : choices)
				if (c.*field == value)
					return text;
			// Reached when the field holds a value that no choice names; the usage text prints an
			// empty string as "none".
			return std::string();
		}};
}

Setting listen()
{
	return {"listen",
		"HOST:PORT",
		"address and port (port 0: any free port; the log line \"listening\" tells which)",
		false,
		[](Config &c, const std::string &value, bool) {
			// The last colon separates the port, because an IPv6 host has colons of its own. A
			// colon at position 0 means the host is missing, so ":8080" is refused.
			const auto colon = value.rfind(':');
			if (colon == std::string::npos || colon == 0)
				throw ConfigError("listen must be HOST:PORT, got " + value);
			std::string host = value.substr(0, colon);
			// The host is stored without brackets; the show function below puts them back when it
			// finds a colon in the host.
			if (host.size() > 2 && host.front() == '[' && host.back() == ']')
				host = host.substr(1, host.size() - 2);
			// The port is parsed before either field is assigned, so a bad port leaves both as
			// they were. An empty port fails in to_int as well.
			c.listen_port = static_cast<std::uint16_t>(to_int("listen", value.substr(colon + 1), 0, 65535));
			c.listen_host = host;
		},
		[](const Config &c) {
			const bool v6 = c.listen_host.find(':') != std::string::npos;
			return (v6 ? "[" + c.listen_host + "]" : c.listen_host) + ":" + std::to_string(c.listen_port);
		}};
}

constexpr std::int64_t year = 365LL * 86400;
constexpr std::int64_t many = 1000000;

// A row's name is its flag, its config file key and the source of its environment variable, so
// renaming one breaks existing setups in all three places. Config fields without a row, such as
// max_body_bytes, cannot be set by any source and keep their defaults.
std::vector<Setting> make_settings()
{
	using C = Config;
	return {
		listen(),
		text("db", &C::db_path, "PATH|postgresql://...",
		     "SQLite file, or a postgresql:// URL (any libpq URL) of the database several instances share"),
		text("relay", &C::relay_url, "redis://...",
		     "empty: members meet within this process; redis://[[user]:password@]host[:port][/db]: across "
		     "every "
		     "instance using it (required with a postgresql:// database)"),
		list("ice-url", &C::ice_urls, "URL",
		     "stun:, stuns:, turn: or turns: URL handed to clients; required; may be repeated"),
		text("turn-secret", &C::turn_secret, "SECRET", "coturn's static-auth-secret; required with a TURN URL"),
		text("tls-cert", &C::tls_cert, "PEM", "certificate: serve HTTPS/WSS instead of HTTP/WS (with tls-key)"),
		text("tls-key", &C::tls_key, "PEM", "private key of tls-cert"),
		integer("threads", &C::threads, 1, 64, "N", "network threads"),
		text("page-dir", &C::page_dir, "DIR",
		     "the guest page's folder, read once at start-up (empty: share/duetcast-server/www beside the "
		     "program's prefix)"),
		choice("password-hash", &C::hash_strength,
		       {{"min", HashStrength::Min},
			{"interactive", HashStrength::Interactive},
			{"moderate", HashStrength::Moderate}},
		       "argon2id cost"),
		integer("access-token-ttl", &C::access_token_ttl, 1, year, "S", "lifetime of a login's access token"),
		integer("ws-token-ttl", &C::ws_token_ttl, 1, 3600, "S", "lifetime of a signalling token"),
		integer("turn-ttl", &C::turn_credential_ttl, 1, 7 * 86400, "S", "lifetime of TURN credentials"),
		integer("room-idle-ttl", &C::room_idle_ttl, 1, year, "S",
			"rooms nobody is connected to expire after this"),
		integer("sweep-interval", &C::sweep_interval, 1, 86400, "S", "how often expired rooms and tokens go"),
		integer("login-burst", &C::login_burst, 1, many, "N",
			"login and registration attempts per client address"),
		rate("login-rate", &C::login_per_second, "refill of login-burst"),
		integer("login-fail-burst", &C::login_fail_burst, 1, many, "N",
			"failed logins per account and client address: a guesser elsewhere cannot lock the owner out"),
		rate("login-fail-rate", &C::login_fail_per_second, "refill of login-fail-burst"),
		integer("hash-threads", &C::hash_threads, 1, 64, "N", "threads hashing passwords (argon2id)"),
		integer("hash-queue", &C::hash_queue, 0, 100000, "N",
			"password hashes that may wait; beyond threads + queue the call gets 503 at once, and "
			"registrations may take only half of the places"),
		integer("store-threads", &C::store_threads, 1, 256, "N",
			"threads for database work, apart from signalling"),
		integer("store-queue", &C::store_queue, 0, 100000, "N",
			"database calls that may wait; beyond threads + queue the call gets 503 at once, and so "
			"does one that waited longer than db-timeout"),
		integer("db-timeout", &C::db_timeout_seconds, 1, 3600, "S",
			"longest wait for one database statement (PostgreSQL's statement_timeout; also bounds its "
			"lock and connect time-outs)"),
		integer("room-burst", &C::room_burst, 1, many, "N",
			"room calls (create, join, reset, invites) per account"),
		rate("room-rate", &C::room_per_second, "refill of room-burst"),
		integer("join-fail-burst", &C::join_fail_burst, 1, many, "N",
			"failed joins (unknown, expired or full code) per account and per client address"),
		rate("join-fail-rate", &C::join_fail_per_second, "refill of join-fail-burst"),
		integer("join-fail-total-burst", &C::join_fail_total_burst, 1, many, "N",
			"failed joins of the whole instance, from anyone"),
		rate("join-fail-total-rate", &C::join_fail_total_per_second, "refill of join-fail-total-burst"),
		integer("credential-burst", &C::credential_burst, 1, many, "N",
			"ws-token calls, and separately turn-credentials calls, per account"),
		rate("credential-rate", &C::credential_per_second, "refill of credential-burst"),
		integer("max-rooms-per-user", &C::max_rooms_per_user, 1, many, "N",
			"rooms one account may be a member of"),
		integer("invite-code-ttl", &C::invite_code_ttl, 1, year, "S",
			"newcomers may join with a code this long after it was issued; members always return"),
		choice("registration", &C::registration,
		       {{"open", Registration::Open},
			{"invite", Registration::Invite},
			{"closed", Registration::Closed}},
		       "who may create an account: anyone, holders of a member's invite, nobody"),
		integer("registration-invite-ttl", &C::registration_invite_ttl, 1, year, "S",
			"lifetime of a registration invite"),
		integer("registration-total-burst", &C::registration_total_burst, 1, many, "N",
			"registrations of the whole instance, from anyone"),
		rate("registration-total-rate", &C::registration_total_per_second,
		     "refill of registration-total-burst"),
		list("trusted-proxy", &C::trusted_proxies, "ADDR[/PREFIX]",
		     "reverse proxy whose client-address-header names the client; may be repeated"),
		text("client-address-header", &C::client_address_header, "NAME",
		     "the rightmost entry not itself a trusted proxy is the client"),
		text("public-host", &C::public_host, "NAME",
		     "when set, every request but /healthz must carry Host: <this> (with any port), else 421"),
		integer("ws-burst", &C::ws_burst, 1, many, "N", "signalling frames per connection"),
		rate("ws-rate", &C::ws_per_second, "refill of ws-burst"),
		integer("ws-outbox-bytes", &C::ws_outbox_bytes, 1024, 1LL << 30, "N",
			"bytes queued for a client that does not read before it is cut off"),
		integer("ws-outbox-total-bytes", &C::ws_outbox_total_bytes, 1024, 1LL << 40, "N",
			"bytes queued for all such clients together; beyond it the longest queue is cut off"),
		integer("max-ws-per-user", &C::max_ws_per_user, 1, many, "N",
			"signalling sockets per account (429 beyond)"),
		integer("max-ws-per-address", &C::max_ws_per_address, 1, many, "N",
			"signalling sockets per client address (429 beyond)"),
		integer("max-connections", &C::max_connections, 1, 10 * many, "N",
			"connections overall; beyond that new ones are closed at once"),
		integer("max-connections-per-address", &C::max_connections_per_address, 1, 10 * many, "N",
			"open connections of one client address (an IPv6 /64); a trusted-proxy peer is not counted"),
		integer("idle-timeout", &C::idle_timeout_seconds, 1, 3600, "S",
			"a silent connection is closed: before its TLS handshake ends or its first request begins, and "
			"between requests"),
		integer("ws-join-timeout", &C::ws_join_timeout_seconds, 1, 3600, "S",
			"a signalling socket that has not joined a room by then is closed"),
		integer("request-timeout", &C::request_timeout_seconds, 1, 3600, "S",
			"time to send a whole HTTP request once begun (then 408)"),
		choice("tls-min-version", &C::tls_min_version, {{"1.2", "1.2"}, {"1.3", "1.3"}},
		       "lowest TLS version accepted; SIGHUP reloads tls-cert and tls-key for new connections"),
	};
}

} // namespace

bool Config::has_turn_url() const
{
	// rfind with position 0 can match nowhere but at the start, which makes it a prefix test; it
	// is case-sensitive.
	for (const auto &url : ice_urls)
		if (url.rfind("turn:", 0) == 0 || url.rfind("turns:", 0) == 0)
			return true;
	return false;
}

// libpq accepts both spellings of the scheme, so both count here.
bool Config::uses_postgresql() const
{
	return db_path.rfind("postgresql://", 0) == 0 || db_path.rfind("postgres://", 0) == 0;
}

// Returns the first problem found, so solving one may bring up the next. These checks need the
// finished configuration: a row's reader sees a single value and cannot know what a later source
// will still change.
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
	// The two differ in emptiness exactly when one is given without the other; both empty is valid
	// and means no TLS.
	if (tls_cert.empty() != tls_key.empty())
		return "TLS needs both --tls-cert and --tls-key";
	if (!relay_url.empty() && relay_url.rfind("redis://", 0) != 0)
		return "--relay must be a redis:// URL";
	// Every instance sweeps the rooms it sees nobody in; without a shared relay it sees only its
	// own members and would end the other instances' live rooms.
	if (uses_postgresql() && relay_url.empty())
		return "a postgresql:// database is shared by several instances and needs --relay redis://... so "
		       "that they see each other's members";
	return {};
}

std::string Setting::environment() const
{
	std::string out = "DUETCAST_";
	// "ice-url" becomes DUETCAST_ICE_URL. The cast to unsigned char is needed because toupper is
	// undefined for negative char values.
	for (const char c : name)
		out += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
	return out;
}

const std::vector<Setting> &ConfigLoader::settings()
{
	// Built on the first call and kept until the program ends, so the references find() returns
	// stay valid. C++ makes this initialization safe when several threads arrive at once.
	static const std::vector<Setting> table = make_settings();
	return table;
}

const Setting &ConfigLoader::find(const std::string &key)
{
	for (const auto &setting : settings())
		if (setting.name == key)
			return setting;
	throw ConfigError("unknown setting: " + key);
}

// Applies the lines from top to bottom, so the last one wins for a plain setting. "config" has no
// row in the table, so a file cannot name another file: find() throws for it as for any unknown
// key.
void ConfigLoader::apply_file(Config &config, const std::string &path)
{
	std::ifstream in(path);
	if (!in)
		throw ConfigError("cannot read config file " + path);
	// Starts empty for each file, so a list in this file first replaces what was there, then grows
	// with each repeated line.
	std::set<std::string> repeated;
	int line_no = 0;
	for (std::string line; std::getline(in, line);) {
		++line_no;
		line = trim(line);
		// A '#' starts a comment just at the beginning of a line; after a value it is part of that
		// value.
		if (line.empty() || line[0] == '#')
			continue;
		// The first '=' ends the key, so a value may contain more of them, as a database URL with
		// parameters does.
		const auto eq = line.find('=');
		if (eq == std::string::npos)
			throw ConfigError(path + ":" + std::to_string(line_no) + ": expected key = value");
		const std::string key = trim(line.substr(0, eq));
		find(key).read(config, trim(line.substr(eq + 1)), repeated.count(key) > 0);
		repeated.insert(key);
	}
}

// Gathers the flags first and applies them last: the --config files must be read before the
// environment, and the other flags must win over both. Any bad argument, key or value ends the
// load with ConfigError, so no half-read configuration is returned.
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
			// The value must be taken before the next line cuts it off arg.
			value = arg.substr(eq + 1);
			arg = arg.substr(0, eq);
		} else if (arg == "help") {
			// The usage text travels as a ConfigError, so the caller gets it by the same path as a
			// real mistake.
			throw ConfigError(usage());
		} else {
			if (i + 1 >= argc)
				throw ConfigError("--" + arg + " needs a value");
			// The next argument is taken as the value whatever it looks like: "--db --help" sets
			// db to "--help".
			value = argv[++i];
		}
		flags.emplace_back(arg, value);
	}

	// Several --config files are applied in the order given, so a later one wins.
	for (const auto &[key, value] : flags)
		if (key == "config")
			apply_file(config, value);
	if (auto it = env.find("DUETCAST_CONFIG"); it != env.end() && !it->second.empty())
		apply_file(config, it->second);

	// An empty variable counts as unset. The loop goes over the table and not the environment, so
	// a variable with an unknown name is ignored, while an unknown flag or file key throws. One
	// variable holds the whole list, hence no append.
	for (const auto &setting : settings())
		if (auto it = env.find(setting.environment()); it != env.end() && !it->second.empty())
			setting.read(config, it->second, false);

	// A fresh set makes the first flag replace a list from the file or environment. With stun:a in
	// the file, --ice-url stun:b --ice-url stun:c ends as stun:b and stun:c.
	std::set<std::string> repeated;
	for (const auto &[key, value] : flags) {
		// Already handled above, and find() would throw because the table has no such row.
		if (key == "config")
			continue;
		find(key).read(config, value, repeated.count(key) > 0);
		repeated.insert(key);
	}
	return config;
}

std::map<std::string, std::string> ConfigLoader::process_environment()
{
	std::map<std::string, std::string> env;
	// environ itself may be null, for example after clearenv(), hence the first test.
	for (char **e = environ; e && *e; ++e) {
		const std::string entry = *e;
		if (entry.rfind("DUETCAST_", 0) != 0)
			continue;
		// Splits at the first '=', so the value keeps any others.
		const auto eq = entry.find('=');
		if (eq != std::string::npos)
			env[entry.substr(0, eq)] = entry.substr(eq + 1);
	}
	return env;
}

std::string ConfigLoader::usage()
{
	std::string out =
		"usage: duetcast-server [--config FILE] [--SETTING VALUE]...\n"
		"Each setting is a flag --SETTING VALUE (or --SETTING=VALUE), a line 'SETTING = VALUE' in the\n"
		"config file (--config or DUETCAST_CONFIG) and the environment variable shown. Later sources\n"
		"win: defaults, file, environment, flags. Settings marked [list] may be repeated (in one value:\n"
		"comma-separated).\n\n";
	for (const auto &setting : settings()) {
		// A fresh Config holds the defaults, so the text follows them without a second copy:
		// login-rate shows "default 0.2", and an empty db or list would show "none".
		const std::string fallback = setting.show(Config{});
		out += "  --" + setting.name + " " + setting.value + (setting.list ? " [list]" : "") + "\n      " +
		       setting.environment() + "; default " + (fallback.empty() ? "none" : fallback) + "\n      " +
		       setting.help + "\n";
	}
	return out;
}

} // namespace duetcast
