#include "api.hpp"

#include "invite_code.hpp"
#include "log.hpp"
#include "secrets.hpp"

#include <boost/json.hpp>

#include <cmath>
#include <limits>

namespace json = boost::json;

namespace duetcast {
namespace {

constexpr std::size_t max_room_members = 2;
constexpr std::size_t min_username = 3;
constexpr std::size_t max_username = 32;
constexpr std::size_t min_password = 8;
constexpr std::size_t max_password_bytes = 1024;
constexpr std::size_t max_room_name = 64;
constexpr std::int64_t no_expiry = std::numeric_limits<std::int64_t>::max();

namespace text {
constexpr const char *bad_request = "Nieprawidłowe dane żądania.";
constexpr const char *bad_username =
	"Nazwa użytkownika musi mieć od 3 do 32 znaków: litery, cyfry, kropka, podkreślenie lub myślnik.";
constexpr const char *short_password = "Hasło musi mieć co najmniej 8 znaków.";
constexpr const char *long_password = "Hasło jest zbyt długie.";
constexpr const char *name_taken = "Ta nazwa użytkownika jest już zajęta.";
constexpr const char *bad_login = "Nieprawidłowy login lub hasło.";
constexpr const char *too_many_logins = "Zbyt wiele prób logowania — spróbuj ponownie za chwilę.";
constexpr const char *not_logged_in = "Sesja wygasła lub jest nieprawidłowa — zaloguj się ponownie.";
constexpr const char *long_room_name = "Nazwa pokoju może mieć najwyżej 64 znaki.";
constexpr const char *bad_code = "Kod zaproszenia ma sześć znaków (litery i cyfry) — sprawdź go.";
constexpr const char *no_room = "Nie znaleziono pokoju o tym kodzie.";
constexpr const char *room_full = "Ten pokój jest pełny — mogą w nim być tylko dwie osoby.";
constexpr const char *not_found = "Nie ma takiego adresu.";
constexpr const char *bad_method = "Niedozwolona metoda dla tego adresu.";
constexpr const char *server_error = "Błąd serwera — spróbuj ponownie później.";
} // namespace text

ApiResponse ok(const json::object &body)
{
	return ApiResponse{200, json::serialize(body), {}};
}

// Characters, not bytes: Boost.JSON has already checked the UTF-8.
std::size_t utf8_length(const std::string &s)
{
	std::size_t n = 0;
	for (unsigned char c : s)
		n += (c & 0xC0) != 0x80;
	return n;
}

bool valid_username(const std::string &name)
{
	if (name.size() < min_username || name.size() > max_username)
		return false;
	for (unsigned char c : name)
		if (!std::isalnum(c) && c != '.' && c != '_' && c != '-')
			return false;
	return true;
}

std::string lower(std::string s)
{
	for (char &c : s)
		c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
	return s;
}

std::string trim(const std::string &s)
{
	const auto begin = s.find_first_not_of(" \t\r\n");
	if (begin == std::string::npos)
		return {};
	return s.substr(begin, s.find_last_not_of(" \t\r\n") - begin + 1);
}

// A missing or empty body reads as {}; anything else must be a JSON object.
std::optional<json::object> parse_body(const std::string &body)
{
	if (trim(body).empty())
		return json::object{};
	json::error_code ec;
	json::value value = json::parse(body, ec);
	if (ec || !value.is_object())
		return std::nullopt;
	return std::move(value.as_object());
}

// nullopt when the key is absent; `bad` is set when it is present but not a string.
std::optional<std::string> string_field(const json::object &body, const char *key, bool &bad)
{
	const auto *value = body.if_contains(key);
	if (!value)
		return std::nullopt;
	if (!value->is_string()) {
		bad = true;
		return std::nullopt;
	}
	return std::string(value->as_string());
}

} // namespace

Api::Api(Services &services) : services_(services) {}

ApiResponse Api::error(unsigned status, const std::string &message)
{
	return ApiResponse{status, json::serialize(json::object{{"message", message}}), {}};
}

ApiResponse Api::handle(const ApiRequest &request)
{
	struct Route {
		const char *path;
		const char *method;
		bool authorized;
	};
	static const Route routes[] = {
		{"/healthz", "GET", false},
		{"/api/login", "POST", false},
		{"/api/register", "POST", false},
		{"/api/rooms", "POST", true},
		{"/api/rooms/join", "POST", true},
		{"/api/ws-token", "POST", true},
		{"/api/turn-credentials", "GET", true},
	};
	const Route *route = nullptr;
	for (const auto &r : routes)
		if (request.path == r.path)
			route = &r;
	if (!route)
		return error(404, text::not_found);
	if (request.method != route->method) {
		ApiResponse response = error(405, text::bad_method);
		response.headers.emplace_back("Allow", route->method);
		return response;
	}

	try {
		if (request.path == "/healthz")
			return ok({{"status", "ok"}});
		if (request.path == "/api/login" || request.path == "/api/register")
			return login(request, request.path == "/api/register");

		auto caller = authenticate(request);
		if (!caller) {
			ApiResponse response = error(401, text::not_logged_in);
			response.headers.emplace_back("WWW-Authenticate", "Bearer");
			return response;
		}
		auto body = parse_body(request.body);
		if (!body)
			return error(400, text::bad_request);
		if (request.path == "/api/rooms")
			return create_room(*body, *caller);
		if (request.path == "/api/rooms/join")
			return join_room(*body, *caller);
		if (request.path == "/api/ws-token")
			return ws_token(*caller);
		return turn_credentials(*caller);
	} catch (const std::exception &e) {
		Log::error("request_failed", {{"path", request.path}, {"what", e.what()}});
		return error(500, text::server_error);
	}
}

ApiResponse Api::login(const ApiRequest &request, bool create_account)
{
	auto body = parse_body(request.body);
	if (!body)
		return error(400, text::bad_request);
	bool bad = false;
	const auto username = string_field(*body, "username", bad);
	const auto password = string_field(*body, "password", bad);
	if (bad || !username || !password)
		return error(400, text::bad_request);

	// Both the address and the account have a budget, so neither one client nor many can guess freely.
	double retry_after = 0;
	if (!services_.login_limiter.allow("addr:" + request.remote, retry_after) ||
	    !services_.login_limiter.allow("user:" + lower(*username), retry_after)) {
		Log::warn("login_rate_limited", {{"remote", request.remote}});
		ApiResponse response = error(429, text::too_many_logins);
		response.headers.emplace_back("Retry-After", std::to_string(static_cast<long>(std::ceil(retry_after))));
		return response;
	}

	const std::int64_t now = services_.clock->now();
	User user;
	if (create_account) {
		if (!valid_username(*username))
			return error(400, text::bad_username);
		if (utf8_length(*password) < min_password)
			return error(400, text::short_password);
		if (password->size() > max_password_bytes)
			return error(400, text::long_password);
		user = User{Secrets::random_hex(16), *username, services_.hasher.hash(*password)};
		if (!services_.store->create_user(user, now))
			return error(409, text::name_taken);
		Log::info("account_created", {{"user_id", user.id}, {"remote", request.remote}});
	} else {
		auto found = valid_username(*username) ? services_.store->find_user_by_name(*username) : std::nullopt;
		const bool match =
			password->size() <= max_password_bytes &&
			services_.hasher.verify(found ? found->password_hash : services_.hasher.decoy(), *password);
		if (!found || !match) {
			Log::warn("login_failed", {{"remote", request.remote}});
			return error(401, text::bad_login);
		}
		user = *found;
		Log::info("login", {{"user_id", user.id}, {"remote", request.remote}});
	}

	const std::string token =
		issue_token(TokenKind::Access, TokenGrant{user.id, {}, {}}, services_.config.access_token_ttl);
	return ok({{"access_token", token},
		   {"token_type", "Bearer"},
		   {"expires_in", services_.config.access_token_ttl},
		   {"user", {{"id", user.id}, {"username", user.username}}}});
}

std::optional<Api::Caller> Api::authenticate(const ApiRequest &request)
{
	static const std::string scheme = "Bearer ";
	if (request.authorization.size() <= scheme.size() ||
	    lower(request.authorization.substr(0, scheme.size())) != lower(scheme))
		return std::nullopt;
	const std::string token = trim(request.authorization.substr(scheme.size()));
	auto grant =
		services_.store->find_token(TokenKind::Access, Secrets::token_digest(token), services_.clock->now());
	if (!grant)
		return std::nullopt;
	return Caller{grant->user_id, grant->username};
}

std::string Api::issue_token(TokenKind kind, const TokenGrant &grant, std::int64_t ttl)
{
	const std::string token = Secrets::random_token();
	const std::int64_t expires_at = ttl == no_expiry ? no_expiry : services_.clock->now() + ttl;
	services_.store->save_token(kind, Secrets::token_digest(token), grant, expires_at);
	return token;
}

ApiResponse Api::create_room(const json::object &body, const Caller &caller)
{
	bool bad = false;
	const std::string name = trim(string_field(body, "name", bad).value_or(""));
	if (bad)
		return error(400, text::bad_request);
	if (utf8_length(name) > max_room_name)
		return error(400, text::long_room_name);

	const std::int64_t now = services_.clock->now();
	Room room{Secrets::random_hex(16), {}, name, caller.user_id};
	// A clash with a live room only costs another draw; 31^6 codes leave plenty of room.
	for (int attempt = 0;; ++attempt) {
		room.invite_code = InviteCode::generate();
		if (services_.store->create_room(room, now))
			break;
		if (attempt == 20)
			throw std::runtime_error("no free invite code");
	}
	Log::info("room_created", {{"room_id", room.id}, {"user_id", caller.user_id}});
	return room_reply(room, caller);
}

ApiResponse Api::join_room(const json::object &body, const Caller &caller)
{
	bool bad = false;
	const auto typed = string_field(body, "invite_code", bad);
	if (bad || !typed)
		return error(400, text::bad_request);
	const auto code = InviteCode::normalise(*typed);
	if (!code)
		return error(400, text::bad_code);
	const auto room = services_.store->find_room_by_code(*code);
	if (!room)
		return error(404, text::no_room);
	switch (services_.store->add_member(room->id, caller.user_id, max_room_members, services_.clock->now())) {
	case JoinOutcome::NoSuchRoom:
		return error(404, text::no_room);
	case JoinOutcome::Full:
		Log::info("room_full", {{"room_id", room->id}, {"user_id", caller.user_id}});
		return error(409, text::room_full);
	case JoinOutcome::Added:
		Log::info("room_joined", {{"room_id", room->id}, {"user_id", caller.user_id}});
		break;
	case JoinOutcome::AlreadyMember:
		break;
	}
	return room_reply(*room, caller);
}

ApiResponse Api::room_reply(const Room &room, const Caller &caller)
{
	// Room tokens live as long as the room; deleting the room deletes them.
	const std::string room_token = issue_token(TokenKind::Room, TokenGrant{caller.user_id, room.id, {}}, no_expiry);
	const auto online = services_.relay->online(room.id);
	json::array members;
	for (const auto &member : services_.store->members(room.id)) {
		bool is_online = false;
		for (const auto &o : online)
			is_online = is_online || o.user_id == member.id;
		members.push_back(
			json::object{{"id", member.id}, {"username", member.username}, {"online", is_online}});
	}
	return ok({{"room_token", room_token},
		   {"room",
		    {{"id", room.id}, {"name", room.name}, {"invite_code", room.invite_code}, {"members", members}}}});
}

ApiResponse Api::ws_token(const Caller &caller)
{
	const std::string token =
		issue_token(TokenKind::Signaling, TokenGrant{caller.user_id, {}, {}}, services_.config.ws_token_ttl);
	return ok({{"ws_token", token}, {"expires_in", services_.config.ws_token_ttl}});
}

ApiResponse Api::turn_credentials(const Caller &caller)
{
	std::vector<std::string> stun, turn;
	for (const auto &url : services_.config.ice_urls)
		(url.rfind("turn", 0) == 0 ? turn : stun).push_back(url);
	json::array servers;
	if (!stun.empty())
		servers.push_back(json::object{{"urls", json::value_from(stun)}});
	if (!turn.empty()) {
		const TurnCredential credential = services_.turn.issue(caller.user_id, services_.clock->now());
		servers.push_back(json::object{{"urls", json::value_from(turn)},
					       {"username", credential.username},
					       {"credential", credential.credential}});
	}
	return ok({{"ice_servers", servers}, {"ttl", services_.config.turn_credential_ttl}});
}

} // namespace duetcast
