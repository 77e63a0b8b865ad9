#pragma once

// Boost.Beast 1.83 (Debian 13) uses std::uint32_t in field.ipp without including <cstdint>.
#include <cstdint>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace duetcast {

// The guest page: a fixed set of files from one folder, each with its content type and a strict
// Content-Security-Policy, from the same origin as the API. The address only picks an entry of
// the set, so nothing outside the folder (and nothing else inside it) is ever opened.
// The files are read once, when the service starts; afterwards the object is only read, from any
// network thread, and a request never waits for the disk.
class StaticFiles {
public:
	using Response = boost::beast::http::response<boost::beast::http::string_body>;

	// Reads the set from `folder`; a file that cannot be read is answered with 404.
	explicit StaticFiles(std::filesystem::path folder);

	// The folder when the page-dir setting is empty: share/duetcast-server/www of the prefix the
	// program is installed under (/usr/sbin/duetcast-server reads /usr/share/duetcast-server/www).
	static std::filesystem::path installed_folder();
	// The reply to GET or HEAD of a page address; nullopt for anything else, which the API answers.
	std::optional<Response> respond(boost::beast::http::verb method, std::string_view path, unsigned version,
					bool keep_alive) const;

private:
	std::filesystem::path folder_;
	std::vector<std::optional<std::string>> contents_; // by index into the set of page files
};

} // namespace duetcast
