#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>

#include <filesystem>
#include <optional>
#include <string_view>

namespace duetcast {

// The guest page: a fixed set of files from one folder, each with its content type and a strict
// Content-Security-Policy, from the same origin as the API. The address only picks an entry of
// the set, so nothing outside the folder (and nothing else inside it) is ever opened.
class StaticFiles {
public:
	using Response = boost::beast::http::response<boost::beast::http::string_body>;

	// DUETCAST_PAGE_DIR when set; otherwise share/duetcast-server/www of the prefix the program is
	// installed under (/usr/sbin/duetcast-server reads /usr/share/duetcast-server/www).
	static std::filesystem::path folder();
	// The reply to GET or HEAD of a page address; nullopt for anything else, which the API answers.
	static std::optional<Response> respond(boost::beast::http::verb method, std::string_view path, unsigned version,
					       bool keep_alive);
};

} // namespace duetcast
