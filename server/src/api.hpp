#pragma once

#include "services.hpp"

#include <boost/json/object.hpp>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace duetcast {

struct ApiRequest {
	std::string method;
	std::string path; // without the query
	std::string body;
	std::string authorization; // the Authorization header as sent
	std::string content_type;
	std::string remote; // client address (behind a trusted proxy, the one it names), for rate limits and logs
};

struct ApiResponse {
	unsigned status = 200;
	std::string body; // always a JSON object
	std::vector<std::pair<std::string, std::string>> headers;
};

// The REST interface under /api and the health check. Pure request-to-response logic with no
// networking, so it runs on a worker thread (argon2id and SQLite may take a while).
class Api {
public:
	explicit Api(Services &services);

	ApiResponse handle(const ApiRequest &request);
	// Calls that hash a password: they run on their own bounded pool.
	static bool hashes_password(const std::string &path);
	// Every failure the user may see: an error status with a Polish "message".
	static ApiResponse error(unsigned status, const std::string &message);

private:
	struct Caller {
		std::string user_id;
		std::string username;
	};

	ApiResponse login(const ApiRequest &request, bool create_account);
	ApiResponse create_room(const boost::json::object &body, const Caller &caller);
	ApiResponse join_room(const boost::json::object &body, const Caller &caller, const std::string &remote);
	ApiResponse reset_invite(const boost::json::object &body, const Caller &caller);
	ApiResponse registration_invite(const Caller &caller);
	ApiResponse ws_token(const Caller &caller);
	ApiResponse turn_credentials(const Caller &caller);
	ApiResponse room_reply(const Room &room, const Caller &caller);

	std::optional<Caller> authenticate(const ApiRequest &request);
	std::string issue_token(TokenKind kind, const TokenGrant &grant, std::int64_t ttl);
	std::string new_invite_code(const std::function<bool(const std::string &)> &try_code);

	Services &services_;
};

} // namespace duetcast
