// How the service serves the guest page: the fixed set of files with their content types and
// security headers from the page folder, read once at start-up, nothing else from it or beyond it,
// and the API untouched. The real service in this process on loopback, with a page folder made here.
#include "clients.hpp"
#include "in_process_server.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

using duetcast::testing::http;
using duetcast::testing::raw_exchange;
using duetcast::testing::TempDir;
using duetcast::testing::TestServer;

const std::string kPolicy = "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
			    "img-src 'self'; media-src 'self' blob:; base-uri 'none'; form-action 'none'; "
			    "frame-ancestors 'none'";

class PageServing : public ::testing::Test {
protected:
	// The service with its page-dir setting at `folder`.
	static TestServer::Tweak page_dir(const std::filesystem::path &folder)
	{
		return [folder](duetcast::Config &config) { config.page_dir = folder.string(); };
	}

	// Written before the service starts, which reads the page as it starts.
	TempDir page = make_folder();
	TestServer server{page_dir(page.path() / "www")};

private:
	static TempDir make_folder()
	{
		TempDir dir;
		std::filesystem::create_directory(dir.path() / "www");
		// Each file holds its own name, so a reply shows which file was read.
		for (const char *name : {"index.html", "guest.js", "guest.css", "favicon.svg", "notes.txt"})
			std::ofstream(dir.path() / "www" / name) << "content of " << name;
		std::ofstream(dir.path() / "outside.txt") << "content of outside.txt";
		return dir;
	}
};

TEST_F(PageServing, ServesEachPageFileWithItsTypeAndAStrictPolicy)
{
	struct Case {
		const char *target;
		const char *file;
		const char *type;
	};
	const Case cases[] = {
		{"/", "index.html", "text/html; charset=utf-8"},
		{"/index.html", "index.html", "text/html; charset=utf-8"},
		{"/guest.js", "guest.js", "text/javascript; charset=utf-8"},
		{"/guest.js?v=2", "guest.js", "text/javascript; charset=utf-8"},
		{"/guest.css", "guest.css", "text/css; charset=utf-8"},
		{"/favicon.svg", "favicon.svg", "image/svg+xml"},
	};
	for (const auto &c : cases) {
		const auto reply = http(server.port(), "GET", c.target);
		EXPECT_EQ(reply.status, 200u) << c.target;
		EXPECT_EQ(reply.body, std::string("content of ") + c.file) << c.target;
		EXPECT_EQ(reply.headers.at("Content-Type"), c.type) << c.target;
		EXPECT_EQ(reply.headers.at("Content-Security-Policy"), kPolicy) << c.target;
		EXPECT_EQ(reply.headers.at("X-Content-Type-Options"), "nosniff") << c.target;
	}
}

TEST_F(PageServing, HeadGivesTheLengthWithoutTheBody)
{
	const std::string reply =
		raw_exchange(server.port(), "HEAD /guest.js HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
	EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
	EXPECT_NE(reply.find("Content-Length: 19\r\n"), std::string::npos) << reply;
	EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), "") << reply;
}

// Other files of the folder, paths out of it and other methods never reach a file: they get the
// API's answer for an unknown address.
TEST_F(PageServing, NothingOutsideTheSetIsServed)
{
	for (const char *target : {"/notes.txt", "/../outside.txt", "/www/../outside.txt", "/%2e%2e/outside.txt",
				   "/guest.js/", "//guest.js", "/GUEST.JS", "/guest.js%00.txt", "/index.html/.."}) {
		const std::string reply = raw_exchange(
			server.port(),
			std::string("GET ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
		EXPECT_EQ(reply.rfind("HTTP/1.1 404", 0), 0u) << target << "\n" << reply;
		EXPECT_EQ(reply.find("content of"), std::string::npos) << target << "\n" << reply;
	}
	const auto posted = http(server.port(), "POST", "/guest.js", "{}");
	EXPECT_EQ(posted.status, 404u);
	EXPECT_EQ(posted.message(), "Nie ma takiego adresu.");
	EXPECT_EQ(http(server.port(), "GET", "/healthz").status, 200u);
}

TEST_F(PageServing, AMissingPageFolderIsSaidPlainly)
{
	TestServer without_page(page_dir(page.path() / "nowhere"));
	const auto reply = http(without_page.port(), "GET", "/");
	EXPECT_EQ(reply.status, 404u);
	EXPECT_EQ(reply.message(), "Strona gościa nie jest zainstalowana na tym serwerze.");
}

// A request never opens a file: what is served is what the folder held when the service started.
TEST_F(PageServing, FilesAreReadOnceWhenTheServiceStarts)
{
	std::ofstream(page.path() / "www" / "guest.js") << "changed after the start";
	std::filesystem::remove(page.path() / "www" / "index.html");
	EXPECT_EQ(http(server.port(), "GET", "/guest.js").body, "content of guest.js");
	EXPECT_EQ(http(server.port(), "GET", "/").body, "content of index.html");
}

} // namespace
