/*
 * Answers the JSON HTTP interface: it matches a request to a fixed table of routes, runs the
 * handler and returns a status, headers and a JSON body. Login and registration end in an access
 * token, which later requests present as a bearer token to be resolved to a caller. Handlers
 * generally validate input first, then spend a rate limit, then touch the store, so malformed
 * requests cost little. Tokens are saved as digests, and the room handlers finish in one shared
 * reply that carries a fresh room token. State lives in the shared services object, not here.
 */
#include "api.hpp"

#include "client_address.hpp"
#include "invite_code.hpp"
#include "log.hpp"
#include "secrets.hpp"

#include <boost/json.hpp>

#include <cmath>
#include <limits>

namespace json = boost::json;

namespace duetcast {
namespace {

// Passed to the store on every join, which reports the room as full by this limit.
constexpr std::size_t max_room_members = 2;
// The messages in the text namespace repeat these limits as plain digits (3, 32, 8 and 64), so
// change both together.
constexpr std::size_t min_username = 3;
constexpr std::size_t max_username = 32;
constexpr std::size_t min_password = 8;
// Counted in bytes, unlike min_password, which counts characters: this one bounds the input given
// to the hasher.
constexpr std::size_t max_password_bytes = 1024;
constexpr std::size_t max_room_name = 64;
// A marker that issue_token compares against, and not a ttl to add to the clock: now plus the
// largest int64 would overflow.
constexpr std::int64_t no_expiry = std::numeric_limits<std::int64_t>::max();
// The one bucket of a limit on the whole instance.
const std::string instance_key = "instance";

namespace text {
constexpr const char *bad_request = "Nieprawidłowe dane żądania.";
constexpr const char *bad_username =
	"Nazwa użytkownika musi mieć od 3 do 32 znaków: litery, cyfry, kropka, podkreślenie lub myślnik.";
constexpr const char *short_password = "Hasło musi mieć co najmniej 8 znaków.";
constexpr const char *long_password = "Hasło jest zbyt długie.";
constexpr const char *name_taken = "Ta nazwa użytkownika jest już zajęta.";
constexpr const char *bad_login = "Nieprawidłowy login lub hasło.";
constexpr const char *too_many_logins = "Zbyt wiele prób logowania — spróbuj ponownie za chwilę.";
constexpr const char *too_many_registrations =
	"Serwer przyjmuje teraz zbyt wiele rejestracji — spróbuj ponownie później.";
constexpr const char *not_logged_in = "Sesja wygasła lub jest nieprawidłowa — zaloguj się ponownie.";
constexpr const char *long_room_name = "Nazwa pokoju może mieć najwyżej 64 znaki.";
constexpr const char *bad_code = "Kod zaproszenia ma sześć znaków (litery i cyfry) — sprawdź go.";
// One answer for an unknown, expired and full room alike: a guesser learns nothing from it.
constexpr const char *cannot_join = "Nie można dołączyć: kod jest nieprawidłowy, wygasł albo pokój jest już pełny.";
constexpr const char *too_many_joins = "Zbyt wiele nieudanych prób dołączenia — spróbuj ponownie później.";
constexpr const char *too_many_room_calls = "Zbyt wiele operacji na pokojach — spróbuj ponownie za chwilę.";
constexpr const char *too_many_rooms = "Należysz już do zbyt wielu pokoi.";
constexpr const char *not_owner = "Tylko twórca pokoju może zmienić jego kod.";
constexpr const char *registration_closed = "Rejestracja nowych kont jest wyłączona.";
constexpr const char *invite_required = "Rejestracja wymaga ważnego zaproszenia.";
constexpr const char *invites_off = "Zaproszenia do rejestracji są wyłączone.";
constexpr const char *turn_members_only = "Dane TURN są dostępne tylko dla uczestników pokoju.";
constexpr const char *turn_needs_peer = "Dane TURN są dostępne, gdy w pokoju jest drugi uczestnik albo ważny kod "
					"zaproszenia — utwórz nowy pokój albo nowy kod.";
constexpr const char *too_many_credentials = "Zbyt wiele żądań połączenia — spróbuj ponownie za chwilę.";
constexpr const char *not_json = "Treść żądania musi być w formacie JSON (Content-Type: application/json).";
constexpr const char *not_found = "Nie ma takiego adresu.";
constexpr const char *bad_method = "Niedozwolona metoda dla tego adresu.";
constexpr const char *server_error = "Błąd serwera — spróbuj ponownie później.";
} // namespace text

ApiResponse ok(const json::object &body)
{
	return ApiResponse{200, json::serialize(body), {}};
}

// Rounds the wait up to whole seconds and sends at least 1, so a client is not told to retry too
// early or at once: 2.3 becomes 3, and 0 becomes 1.
ApiResponse too_many(const char *message, double retry_after)
{
	ApiResponse response = Api::error(429, message);
	response.headers.emplace_back("Retry-After",
				      std::to_string(std::max(1L, static_cast<long>(std::ceil(retry_after)))));
	return response;
}

// "application/json", any case, with or without parameters such as charset.
bool is_json(const std::string &content_type)
{
	static const std::string json_type = "application/json";
	// Cuts off the parameters. Without a semicolon find gives npos, and substr then keeps the
	// whole string. "Application/JSON; charset=utf-8" is reduced to "Application/JSON", lowered
	// below, and matches.
	const std::string type = content_type.substr(0, content_type.find(';'));
	const auto begin = type.find_first_not_of(" \t");
	// An empty or blank type has to leave here, because substr with npos as its start throws.
	if (begin == std::string::npos)
		return false;
	std::string bare = type.substr(begin, type.find_last_not_of(" \t") - begin + 1);
	for (char &c : bare)
		c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
	return bare == json_type;
}

// Characters, not bytes: Boost.JSON has already checked the UTF-8.
std::size_t utf8_length(const std::string &s)
{
	std::size_t n = 0;
	// Continuation bytes have the form 10xxxxxx and are skipped, so each character counts once, at
	// its lead byte: "Łódź" is 7 bytes but 4 characters.
	for (unsigned char c : s)
		n += (c & 0xC0) != 0x80;
	return n;
}

// The length may be taken in bytes because the accepted characters are single bytes. In the
// default C locale isalnum takes ASCII only, so a name with Polish letters is refused.
bool valid_username(const std::string &name)
{
	if (name.size() < min_username || name.size() > max_username)
		return false;
	// The unsigned char matters: passing a negative char to isalnum is undefined behaviour.
	for (unsigned char c : name)
		if (!std::isalnum(c) && c != '.' && c != '_' && c != '-')
			return false;
	return true;
}

// Works byte by byte, so in the default C locale only A to Z change and UTF-8 sequences pass
// through intact.
std::string lower(std::string s)
{
	for (char &c : s)
		c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
	return s;
}

std::string trim(const std::string &s)
{
	const auto begin = s.find_first_not_of(" \t\r\n");
	// Input of nothing but whitespace gives an empty string. parse_body relies on this to
	// recognise a blank body.
	if (begin == std::string::npos)
		return {};
	return s.substr(begin, s.find_last_not_of(" \t\r\n") - begin + 1);
}

// A missing or empty body reads as {}; anything else must be a JSON object.
std::optional<json::object> parse_body(const std::string &body)
{
	if (trim(body).empty())
		return json::object{};
	// The error_code overload reports malformed text through ec instead of throwing, so bad input
	// becomes the caller's 400 and not the 500 of the catch block in handle.
	json::error_code ec;
	json::value value = json::parse(body, ec);
	// Valid JSON of another kind, such as [1] or "x", is refused too, so handlers can look up keys
	// straight away.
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
		// The flag is set here and never cleared, so a caller can read several fields with one
		// flag and test it once. It must start as false.
		bad = true;
		return std::nullopt;
	}
	return std::string(value->as_string());
}

} // namespace

Api::Api(Services &services) : services_(services) {}

// Serialising through Boost.JSON escapes quotes and control characters in the message, so any text
// gives a valid body.
ApiResponse Api::error(unsigned status, const std::string &message)
{
	return ApiResponse{status, json::serialize(json::object{{"message", message}}), {}};
}

// Checks run from cheap to costly: path (404), method (405), content type (415), then the token
// (401) and the body (400). Only a request that passes them reaches a room, invite or credential
// handler.
ApiResponse Api::handle(const ApiRequest &request)
{
	struct Route {
		const char *path;
		const char *method;
		bool authorized;
	};
	// A path must be listed here and also have a branch below. A listed path without its own
	// branch would fall through to turn_credentials, the last return.
	static const Route routes[] = {
		{"/healthz", "GET", false},
		{"/api/login", "POST", false},
		{"/api/register", "POST", false},
		{"/api/rooms", "POST", true},
		{"/api/rooms/join", "POST", true},
		{"/api/rooms/reset-invite", "POST", true},
		{"/api/invites", "POST", true},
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
		// HTTP requires a 405 to name the permitted methods. Each path has exactly one, so the
		// table entry is the full list.
		response.headers.emplace_back("Allow", route->method);
		return response;
	}
	// A form on someone else's page can POST without asking the browser's permission, but only as
	// form or plain text: requiring JSON keeps such pages from driving this interface.
	if (request.method == "POST" && !is_json(request.content_type))
		return error(415, text::not_json);

	try {
		if (request.path == "/healthz")
			return ok({{"status", "ok"}});
		// These two are what give a client its token, so they are answered before authenticate is
		// called.
		if (request.path == "/api/login" || request.path == "/api/register")
			return login(request, request.path == "/api/register");

		auto caller = authenticate(request);
		if (!caller) {
			ApiResponse response = error(401, text::not_logged_in);
			response.headers.emplace_back("WWW-Authenticate", "Bearer");
			return response;
		}
		// Parsed only after the caller is known, so an unauthenticated request gets 401 whatever
		// its body holds. An empty body reads as {}, which lets the calls that take no fields
		// pass.
		auto body = parse_body(request.body);
		if (!body)
			return error(400, text::bad_request);
		if (request.path == "/api/rooms")
			return create_room(*body, *caller);
		if (request.path == "/api/rooms/join")
			return join_room(*body, *caller, request.remote);
		if (request.path == "/api/rooms/reset-invite")
			return reset_invite(*body, *caller);
		if (request.path == "/api/invites")
			return registration_invite(*caller);
		if (request.path == "/api/ws-token")
			return ws_token(*caller);
		return turn_credentials(*caller);
	} catch (const std::exception &e) {
		// Failures thrown by a handler, such as new_invite_code running out of draws, end here:
		// the detail goes to the log and the client sees a general message.
		Log::error("request_failed", {{"path", request.path}, {"what", e.what()}});
		return error(500, text::server_error);
	}
}

// Names the same two paths that handle sends to login, where the hasher is used. Keep the two
// places in step.
bool Api::hashes_password(const std::string &path)
{
	return path == "/api/login" || path == "/api/register";
}

// Serves both logging in and registering, which share the field checks, the per-address limit and
// the token reply. They differ only in how the user record is obtained.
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

	// Every attempt costs the address; failures also cost the pair of account and address, so
	// guessing is slow from anywhere while the owner, coming from elsewhere, still gets in.
	const std::string failure_key = lower(*username) + "@";
	// Lowering the name makes "Anna" and "ANNA" spend one failure budget, so varying the case buys
	// no extra guesses. The failure budget is only checked here; the charge follows once the
	// password has proved wrong. Registration skips it.
	double retry_after = 0;
	if (!services_.login_limiter.allow({}, request.remote, retry_after) ||
	    (!create_account && !services_.login_fail_limiter.check(failure_key, request.remote, retry_after))) {
		Log::warn("login_rate_limited", {{"remote", request.remote}});
		return too_many(text::too_many_logins, retry_after);
	}

	const std::int64_t now = services_.clock->now();
	User user;
	if (create_account) {
		// Input errors and a closed registration are answered before the instance-wide limiter, so
		// they do not use up registrations that others could make.
		if (!valid_username(*username))
			return error(400, text::bad_username);
		if (utf8_length(*password) < min_password)
			return error(400, text::short_password);
		if (password->size() > max_password_bytes)
			return error(400, text::long_password);
		if (services_.config.registration == Registration::Closed)
			return error(403, text::registration_closed);
		// Whoever registers, from however many addresses: accounts and their hashes stay bounded.
		if (!services_.registration_limiter.allow(instance_key, retry_after)) {
			Log::warn("registration_rate_limited", {{"remote", request.remote}});
			return too_many(text::too_many_registrations, retry_after);
		}
		std::optional<TokenGrant> invite;
		// `bad` is still false here, since the check above returned otherwise. An invite that is
		// not a string counts as none and gives 403, and outside invite mode the field has no
		// effect.
		const auto invite_token = string_field(*body, "invite", bad);
		if (services_.config.registration == Registration::Invite) {
			// Taking the token removes it from the store, which is why the name_taken path below
			// has to save it again.
			if (invite_token && !bad)
				invite = services_.store->take_token(TokenKind::Registration,
								     Secrets::token_digest(*invite_token), now);
			if (!invite)
				return error(403, text::invite_required);
		}
		// Hashing waits until the input, the mode, the limit and the invite have passed, so a
		// request refused by those checks costs no hash.
		user = User{Secrets::random_hex(16), *username, services_.hasher.hash(*password)};
		// The store decides whether the name is free as it creates the user, so there is no
		// earlier lookup whose answer could go stale in between.
		if (!services_.store->create_user(user, now)) {
			// The invite was not used up by a name that was taken.
			if (invite)
				services_.store->save_token(TokenKind::Registration,
							    Secrets::token_digest(*invite_token), *invite,
							    now + services_.config.registration_invite_ttl);
			return error(409, text::name_taken);
		}
		Log::info("account_created", {{"user_id", user.id}, {"remote", request.remote}});
	} else {
		// A name that breaks the format cannot belong to an account made here, so it skips the
		// lookup and goes on as an unknown user.
		auto found = valid_username(*username) ? services_.store->find_user_by_name(*username) : std::nullopt;
		// An unknown name is verified against a decoy hash, so it costs the same kind of work as a
		// known one and the response time does not tell them apart. An overlong password skips the
		// hasher for both.
		const bool match =
			password->size() <= max_password_bytes &&
			services_.hasher.verify(found ? found->password_hash : services_.hasher.decoy(), *password);
		// Testing `found` as well as `match` keeps the decoy from ever logging anyone in, and
		// makes the dereference below valid. Both failures get the same answer.
		if (!found || !match) {
			services_.login_fail_limiter.charge(failure_key, request.remote);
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

// Turns the Authorization header into the account behind it, or nullopt when the scheme is wrong,
// the token is missing, or the store has no live access token with that digest.
std::optional<Api::Caller> Api::authenticate(const ApiRequest &request)
{
	static const std::string scheme = "Bearer ";
	// The size test comes first and refuses a bare "Bearer " with nothing after it. The scheme is
	// compared without regard to case, as HTTP defines it.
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

// Stores only the digest and returns the token itself, so this return value is the one chance to
// hand it to the client. `ttl` is added to the clock unless it is no_expiry.
std::string Api::issue_token(TokenKind kind, const TokenGrant &grant, std::int64_t ttl)
{
	const std::string token = Secrets::random_token();
	const std::int64_t expires_at = ttl == no_expiry ? no_expiry : services_.clock->now() + ttl;
	services_.store->save_token(kind, Secrets::token_digest(token), grant, expires_at);
	return token;
}

// Draws codes until `try_code` returns true, at most 21 times. True means "stop drawing", not
// "success": the callback also returns it for refusals that another code would not cure, so
// callers must inspect the outcome they captured.
std::string Api::new_invite_code(const std::function<bool(const std::string &)> &try_code)
{
	// A clash with a live room only costs another draw; 31^6 codes leave plenty of room.
	for (int attempt = 0; attempt <= 20; ++attempt) {
		const std::string code = InviteCode::generate();
		if (try_code(code))
			return code;
	}
	throw std::runtime_error("no free invite code");
}

ApiResponse Api::create_room(const json::object &body, const Caller &caller)
{
	bool bad = false;
	const std::string name = trim(string_field(body, "name", bad).value_or(""));
	if (bad)
		return error(400, text::bad_request);
	if (utf8_length(name) > max_room_name)
		return error(400, text::long_room_name);
	double retry_after = 0;
	if (!services_.room_limiter.allow(caller.user_id, retry_after))
		return too_many(text::too_many_room_calls, retry_after);

	const std::int64_t now = services_.clock->now();
	// The room id is drawn once and kept across attempts; only the invite code changes from draw
	// to draw.
	Room room{Secrets::random_hex(16), {}, name, caller.user_id, now + services_.config.invite_code_ttl};
	bool too_many_rooms = false;
	room.invite_code = new_invite_code([&](const std::string &code) {
		// The store reads the code from the room record, so it has to be set before the call.
		room.invite_code = code;
		const auto outcome = services_.store->create_room(room, services_.config.max_rooms_per_user, now);
		too_many_rooms = outcome == CreateOutcome::TooManyRooms;
		return outcome != CreateOutcome::CodeTaken;
	});
	if (too_many_rooms)
		return error(409, text::too_many_rooms);
	Log::info("room_created", {{"room_id", room.id}, {"user_id", caller.user_id}});
	return room_reply(room, caller);
}

ApiResponse Api::join_room(const json::object &body, const Caller &caller, const std::string &remote)
{
	bool bad = false;
	const auto typed = string_field(body, "invite_code", bad);
	if (bad || !typed)
		return error(400, text::bad_request);
	// Text that cannot be a code is refused before any limiter is asked, so a slip in typing costs
	// nothing.
	const auto code = InviteCode::normalise(*typed);
	if (!code)
		return error(400, text::bad_code);

	// Wrong codes are what a guesser produces: after a few, the account and the address wait.
	// Beyond the address's networks, the whole instance has a ceiling: what many addresses
	// guess together stays bounded too.
	const std::string user_key = "user:" + caller.user_id;
	double retry_after = 0;
	if (!services_.room_limiter.allow(caller.user_id, retry_after))
		return too_many(text::too_many_room_calls, retry_after);
	// All three are asked before the test, not chained with &&, so that each empty bucket can
	// raise retry_after and the client learns the longest wait. Nothing is charged until the join
	// fails.
	const bool user_may = services_.join_fail_limiter.check(user_key, retry_after);
	const bool address_may = services_.join_fail_address_limiter.check("addr:", remote, retry_after);
	const bool instance_may = services_.join_fail_total_limiter.check(instance_key, retry_after);
	if (!user_may || !address_may || !instance_may) {
		Log::warn("join_rate_limited", {{"user_id", caller.user_id}, {"remote", remote}});
		return too_many(text::too_many_joins, retry_after);
	}

	const JoinResult joined = services_.store->join_room(
		*code, caller.user_id, max_room_members, services_.config.max_rooms_per_user, services_.clock->now());
	// Only a code that leads nowhere, or to a full room, spends the failure budgets. Someone
	// already in the room gets the normal reply with a new room token, which makes repeating a
	// join harmless.
	switch (joined.outcome) {
	case JoinOutcome::NoSuchRoom:
	case JoinOutcome::Full:
		services_.join_fail_limiter.charge(user_key);
		services_.join_fail_address_limiter.charge("addr:", remote);
		services_.join_fail_total_limiter.charge(instance_key);
		Log::info("join_refused", {{"user_id", caller.user_id}, {"remote", remote}});
		return error(404, text::cannot_join);
	case JoinOutcome::TooManyRooms:
		return error(409, text::too_many_rooms);
	case JoinOutcome::Added:
		Log::info("room_joined", {{"room_id", joined.room.id}, {"user_id", caller.user_id}});
		break;
	case JoinOutcome::AlreadyMember:
		break;
	}
	return room_reply(joined.room, caller);
}

ApiResponse Api::reset_invite(const json::object &body, const Caller &caller)
{
	bool bad = false;
	const auto room_id = string_field(body, "room_id", bad);
	if (bad || !room_id)
		return error(400, text::bad_request);
	double retry_after = 0;
	if (!services_.room_limiter.allow(caller.user_id, retry_after))
		return too_many(text::too_many_room_calls, retry_after);

	const std::int64_t now = services_.clock->now();
	// Filled by the callback and overwritten on each draw, so after the loop it holds the outcome
	// of the last attempt. NotOwner ends the loop as well and is sorted out afterwards.
	InviteReset reset;
	new_invite_code([&](const std::string &code) {
		reset = services_.store->reset_invite(*room_id, caller.user_id, code,
						      now + services_.config.invite_code_ttl, now);
		return reset.outcome != ResetOutcome::CodeTaken;
	});
	if (reset.outcome == ResetOutcome::NotOwner)
		return error(403, text::not_owner);
	// The try sits inside the loop, so one failed close neither skips the remaining members nor
	// turns a completed reset into an error.
	for (const auto &user_id : reset.removed) {
		Log::info("member_removed", {{"room_id", reset.room.id}, {"user_id", user_id}});
		// The removal is committed: a close that does not get through now (the relay is down) is
		// made by the holding instance's membership check instead.
		try {
			services_.relay->disconnect(reset.room.id, user_id, "removed from the room");
		} catch (const std::exception &e) {
			Log::warn("member_disconnect_failed", {{"room_id", reset.room.id}, {"what", e.what()}});
		}
	}
	return room_reply(reset.room, caller);
}

ApiResponse Api::registration_invite(const Caller &caller)
{
	if (services_.config.registration != Registration::Invite)
		return error(403, text::invites_off);
	double retry_after = 0;
	if (!services_.room_limiter.allow(caller.user_id, retry_after))
		return too_many(text::too_many_room_calls, retry_after);
	const std::int64_t ttl = services_.config.registration_invite_ttl;
	// The grant carries the inviter's id, and the token is saved under the Registration kind, the
	// same kind that login takes when an account is created in invite mode.
	const std::string invite = issue_token(TokenKind::Registration, TokenGrant{caller.user_id, {}, {}}, ttl);
	Log::info("invite_created", {{"user_id", caller.user_id}});
	return ok({{"invite", invite}, {"expires_in", ttl}});
}

// Shared ending of creating, joining and resetting. Each call issues another room token, and the
// member list is read from the store afterwards, so it reflects the change just made.
ApiResponse Api::room_reply(const Room &room, const Caller &caller)
{
	// Room tokens live as long as the room; deleting the room deletes them.
	const std::string room_token = issue_token(TokenKind::Room, TokenGrant{caller.user_id, room.id, {}}, no_expiry);
	// Presence comes from the relay and membership from the store; the loop below joins them by
	// user id. A member the relay does not list is shown as offline.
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
	double retry_after = 0;
	// The "ws:" prefix keeps this count apart from the "turn:" one in the same limiter, so
	// fetching one kind of credential does not use up the other.
	if (!services_.credential_limiter.allow("ws:" + caller.user_id, retry_after))
		return too_many(text::too_many_credentials, retry_after);
	const std::string token =
		issue_token(TokenKind::Signaling, TokenGrant{caller.user_id, {}, {}}, services_.config.ws_token_ttl);
	return ok({{"ws_token", token}, {"expires_in", services_.config.ws_token_ttl}});
}

ApiResponse Api::turn_credentials(const Caller &caller)
{
	double retry_after = 0;
	if (!services_.credential_limiter.allow("turn:" + caller.user_id, retry_after))
		return too_many(text::too_many_credentials, retry_after);
	// A relay costs the operator bandwidth: it is for a link, so for a room with a second member
	// or the owner's room still waiting for one. An account alone in a room nobody can join any
	// more gets none.
	const RoomStanding standing = services_.store->room_standing(caller.user_id, services_.clock->now());
	// Tested before `linkable`, so that an account without rooms gets the message about membership
	// and not the one about a missing peer.
	if (standing.rooms == 0)
		return error(403, text::turn_members_only);
	if (standing.linkable == 0)
		return error(403, text::turn_needs_peer);
	std::vector<std::string> stun, turn;
	// rfind with position 0 is a prefix test: both "turn:" and "turns:" URLs go to `turn`, and the
	// rest go to `stun`. They are kept apart because only the TURN entry carries a username and
	// credential.
	for (const auto &url : services_.config.ice_urls)
		(url.rfind("turn", 0) == 0 ? turn : stun).push_back(url);
	json::array servers;
	if (!stun.empty())
		servers.push_back(json::object{{"urls", json::value_from(stun)}});
	// Credentials are issued only when a TURN URL is configured. With STUN alone, or no URLs at
	// all, the reply is still a 200 with a shorter or empty list.
	if (!turn.empty()) {
		const TurnCredential credential = services_.turn.issue(caller.user_id, services_.clock->now());
		servers.push_back(json::object{{"urls", json::value_from(turn)},
					       {"username", credential.username},
					       {"credential", credential.credential}});
	}
	return ok({{"ice_servers", servers}, {"ttl", services_.config.turn_credential_ttl}});
}

} // namespace duetcast
