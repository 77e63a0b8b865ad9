/*
 * Answers requests for the guest page from memory. The constructor loads each entry of a fixed
 * table, and respond() looks up the path in the same table and builds the reply from the copy at
 * the same index. Something outside the table yields nullopt, while a listed file that could not
 * be loaded yields a 404.
 */
#include "static_files.hpp"

#include "api.hpp"
#include "log.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

namespace http = boost::beast::http;

namespace duetcast {
namespace {

// The path is compared as a whole string, so a query string must be removed before the lookup.
struct PageFile {
	std::string_view path;
	const char *file;
	const char *content_type;
};

// The order here is also the order of contents_. Two addresses share index.html, which is
// therefore read and kept twice.
constexpr PageFile page_files[] = {
	{"/", "index.html", "text/html; charset=utf-8"},
	{"/index.html", "index.html", "text/html; charset=utf-8"},
	{"/guest.js", "guest.js", "text/javascript; charset=utf-8"},
	{"/guest.css", "guest.css", "text/css; charset=utf-8"},
	{"/favicon.svg", "favicon.svg", "image/svg+xml"},
};

// Only the page's own script and style, requests only to this origin (REST and the signalling
// WebSocket), and no framing: an injected tag can neither run nor load anything.
constexpr const char *content_security_policy =
	"default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
	"media-src 'self' blob:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

constexpr const char *missing_page = "Strona gościa nie jest zainstalowana na tym serwerze.";

// An empty file gives an empty string; nullopt is kept for one that cannot be opened or fails
// while being read.
std::optional<std::string> read_file(const std::filesystem::path &path)
{
	std::ifstream in(path, std::ios::binary);
	if (!in)
		return std::nullopt;
	std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	if (in.bad())
		return std::nullopt;
	return content;
}

} // namespace

StaticFiles::StaticFiles(std::filesystem::path folder) : folder_(std::move(folder))
{
	// An unreadable file still takes a slot, otherwise later entries would shift and be served
	// under the wrong address.
	for (const auto &file : page_files)
		contents_.push_back(read_file(folder_ / file.file));
}

std::filesystem::path StaticFiles::installed_folder()
{
	std::error_code ec;
	const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
	// Without the link, the folder is taken relative to the working directory.
	if (ec)
		return "www";
	return program.parent_path().parent_path() / "share" / "duetcast-server" / "www";
}

std::optional<StaticFiles::Response> StaticFiles::respond(http::verb method, std::string_view path, unsigned version,
							  bool keep_alive) const
{
	if (method != http::verb::get && method != http::verb::head)
		return std::nullopt;
	const PageFile *entry = nullptr;
	for (const auto &file : page_files)
		if (file.path == path)
			entry = &file;
	if (!entry)
		return std::nullopt;

	Response response{http::status::ok, version};
	response.keep_alive(keep_alive);
	response.set(http::field::cache_control, "no-cache");
	response.set("X-Content-Type-Options", "nosniff");
	// The entry's distance from the start of the table is its index: /guest.js is entry 2 and
	// reads contents_[2].
	const auto &content = contents_[static_cast<std::size_t>(entry - page_files)];
	if (!content) {
		Log::error("page_missing", {{"file", (folder_ / entry->file).string()}});
		response.result(http::status::not_found);
		response.set(http::field::content_type, "application/json; charset=utf-8");
		response.body() = Api::error(404, missing_page).body;
		response.prepare_payload();
		return response;
	}
	response.set(http::field::content_type, entry->content_type);
	response.set("Content-Security-Policy", content_security_policy);
	response.set("Referrer-Policy", "no-referrer");
	response.set("Permissions-Policy", "camera=(self), microphone=(self)");
	response.set("Cross-Origin-Opener-Policy", "same-origin");
	if (method == http::verb::head) {
		// HEAD announces the size GET would have. prepare_payload() would derive it from the empty
		// body instead.
		response.content_length(content->size());
		return response;
	}
	response.body() = *content;
	response.prepare_payload();
	return response;
}

} // namespace duetcast
