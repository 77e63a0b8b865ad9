// The base URL the dock's server field turns into, and the REST URLs built on it.
#include "session-test-support.hpp"

#include "session/default-server-url.hpp"

#include <gtest/gtest.h>

namespace korvan {
namespace {

struct UrlCase {
	const char *typed; // the dock's server field, read with QUrl::fromUserInput
	const char *base;
	const char *rooms_join;
};

TEST(SessionUrl, ServerFieldKeepsSchemeUserInfoHostAndPortOnly)
{
	const UrlCase cases[] = {
		{"127.0.0.1:8080", "http://127.0.0.1:8080", "http://127.0.0.1:8080/api/rooms/join"},
		{"duetcast.example.org", "http://duetcast.example.org", "http://duetcast.example.org/api/rooms/join"},
		{"https://duetcast.example.org:8443", "https://duetcast.example.org:8443",
		 "https://duetcast.example.org:8443/api/rooms/join"},
		{"ws://duetcast.example.org:9000", "https://duetcast.example.org:9000",
		 "https://duetcast.example.org:9000/api/rooms/join"},
		{"wss://duetcast.example.org", "https://duetcast.example.org",
		 "https://duetcast.example.org/api/rooms/join"},
		{"ftp://duetcast.example.org", "https://duetcast.example.org",
		 "https://duetcast.example.org/api/rooms/join"},
		{"https://host:1234/some/path?x=1#frag", "https://host:1234", "https://host:1234/api/rooms/join"},
		{"http://user:secret@host:81/api", "http://user:secret@host:81",
		 "http://user:secret@host:81/api/rooms/join"},
		{"HTTP://host", "http://host", "http://host/api/rooms/join"},
		{"httpx://host", "httpx://host", "httpx://host/api/rooms/join"},
		{"http://[::1]:8080/", "http://[::1]:8080", "http://[::1]:8080/api/rooms/join"},
	};
	for (const UrlCase &c : cases) {
		DuetcastSession session(nullptr);
		session.set_server_url(QUrl::fromUserInput(QString::fromUtf8(c.typed)));
		EXPECT_EQ(DuetcastSessionTestAccess::server_url(session).toString(QUrl::FullyEncoded).toStdString(),
			  c.base)
			<< c.typed;
		EXPECT_EQ(DuetcastSessionTestAccess::api_url(session, QStringLiteral("/rooms/join"))
				  .toString(QUrl::FullyEncoded)
				  .toStdString(),
			  c.rooms_join)
			<< c.typed;
	}
}

TEST(SessionUrl, StartsWithTheBuiltInServer)
{
	DuetcastSession session(nullptr);
	const QUrl builtin(default_server_url());
	ASSERT_TRUE(builtin.isValid());
	EXPECT_FALSE(builtin.host().isEmpty());
	EXPECT_EQ(DuetcastSessionTestAccess::server_url(session), builtin);
	EXPECT_EQ(DuetcastSessionTestAccess::api_url(session, QStringLiteral("/login")).path(),
		  QStringLiteral("/api/login"));
}

} // namespace
} // namespace korvan
