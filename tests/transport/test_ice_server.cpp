// Reading of the configured ICE server entries, and what a bad entry does to start.
#include "transport-test-support.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace korvan {
namespace {

using namespace test;
using Relay = rtc::IceServer::RelayType;
using Type = rtc::IceServer::Type;

// The two failures are told apart because both exception types derive from std::logic_error and
// neither catches the other: text that is no number gives InvalidArgument, a number too large for
// a port gives OutOfRange.
enum class Outcome { Server, InvalidArgument, OutOfRange };

// The rows fill the fields by position, so the order matters: a row that gives the exception text
// has to spell out host, port and relay before it. The defaults let the other failing rows stop
// after the outcome.
struct UrlCase {
	const char *url;
	Outcome outcome;
	const char *host = "";
	uint16_t port = 0;
	Relay relay = Relay::TurnUdp;
	const char *what = nullptr; // exact exception text where it is ours
};

// GoogleTest finds this by argument lookup and names a failing row by its URL; without it the
// struct would be printed as raw bytes.
void PrintTo(const UrlCase &c, std::ostream *out)
{
	*out << '"' << c.url << '"';
}

class TurnUrlTest : public ::testing::TestWithParam<UrlCase> {};

// The user name and password are the same in each row, so the URL alone decides the result. Since
// the entry has a user name, even the stun: row has to come out as a TURN relay.
TEST_P(TurnUrlTest, EntryWithUserNameBecomesTurnRelay)
{
	const UrlCase &c = GetParam();
	const IceServerEntry entry{c.url, "alice", "s3cret"};
	switch (c.outcome) {
	case Outcome::Server: {
		const rtc::IceServer server = PeerTransportTestAccess::to_ice_server(entry);
		EXPECT_EQ(server.type, Type::Turn);
		EXPECT_EQ(server.hostname, c.host);
		EXPECT_EQ(server.port, c.port);
		EXPECT_EQ(server.relayType, c.relay);
		EXPECT_EQ(server.username, "alice");
		EXPECT_EQ(server.password, "s3cret");
		break;
	}
	case Outcome::InvalidArgument:
		// Caught by hand rather than with EXPECT_THROW, because the message is compared too. An
		// exception of another type leaves the test body and GoogleTest reports it as a failure.
		try {
			PeerTransportTestAccess::to_ice_server(entry);
			ADD_FAILURE() << "no exception";
		} catch (const std::invalid_argument &e) {
			// Rows without a text check only the exception type.
			if (c.what) {
				EXPECT_STREQ(e.what(), c.what);
			}
		}
		break;
	case Outcome::OutOfRange:
		EXPECT_THROW(PeerTransportTestAccess::to_ice_server(entry), std::out_of_range);
		break;
	}
}

// The rows pin down quirks as well as plain cases. The port defaults to 3478, or to 5349 for
// lower-case turns:, while TURNS: is read as plain turn over UDP. "transport=tcp" counts anywhere
// in the query and also as the start of "tcpx"; other values mean UDP, and turns: stays TLS
// whatever the query says. An IPv6 address without brackets is taken whole as the host, with the
// default port. 65535 is the last port accepted, 65536 the first refused.
INSTANTIATE_TEST_SUITE_P(
	Urls, TurnUrlTest,
	::testing::Values(
		UrlCase{"turn:192.0.2.10:443?transport=tcp", Outcome::Server, "192.0.2.10", 443, Relay::TurnTcp},
		UrlCase{"turn:192.0.2.10:3478?transport=udp", Outcome::Server, "192.0.2.10", 3478, Relay::TurnUdp},
		UrlCase{"turn:192.0.2.10?transport=tls", Outcome::Server, "192.0.2.10", 3478, Relay::TurnUdp},
		UrlCase{"turn:192.0.2.10?transport=tcpx", Outcome::Server, "192.0.2.10", 3478, Relay::TurnTcp},
		UrlCase{"turn:192.0.2.10?x=1&transport=tcp", Outcome::Server, "192.0.2.10", 3478, Relay::TurnTcp},
		UrlCase{"turn:192.0.2.10?tcp", Outcome::Server, "192.0.2.10", 3478, Relay::TurnUdp},
		UrlCase{"turns:192.0.2.10", Outcome::Server, "192.0.2.10", 5349, Relay::TurnTls},
		UrlCase{"turns:192.0.2.10:443?transport=tcp", Outcome::Server, "192.0.2.10", 443, Relay::TurnTls},
		UrlCase{"TURNS:192.0.2.10", Outcome::Server, "192.0.2.10", 3478, Relay::TurnUdp},
		UrlCase{"turn://192.0.2.10", Outcome::Server, "192.0.2.10", 3478, Relay::TurnUdp},
		UrlCase{"turns:///relay.example.net:5350", Outcome::Server, "relay.example.net", 5350, Relay::TurnTls},
		UrlCase{"stun:192.0.2.10:3478", Outcome::Server, "192.0.2.10", 3478, Relay::TurnUdp},
		UrlCase{"turn:[2001:db8::1]:3478", Outcome::Server, "2001:db8::1", 3478, Relay::TurnUdp},
		UrlCase{"turns:[2001:db8::1]", Outcome::Server, "2001:db8::1", 5349, Relay::TurnTls},
		UrlCase{"turn:[2001:db8::1]:443?transport=tcp", Outcome::Server, "2001:db8::1", 443, Relay::TurnTcp},
		UrlCase{"turn:2001:db8::1", Outcome::Server, "2001:db8::1", 3478, Relay::TurnUdp},
		UrlCase{"turn:[2001:db8::1", Outcome::InvalidArgument, "", 0, Relay::TurnUdp,
			"ICE server URL has an unterminated IPv6 address"},
		UrlCase{"turn:[2001:db8::1]3478", Outcome::InvalidArgument, "", 0, Relay::TurnUdp,
			"ICE server URL has text after the IPv6 address"},
		UrlCase{"turn:[2001:db8::1]:", Outcome::InvalidArgument},
		UrlCase{"turn:[2001:db8::1]:65536", Outcome::OutOfRange},
		UrlCase{"turn:192.0.2.10:65535", Outcome::Server, "192.0.2.10", 65535, Relay::TurnUdp},
		UrlCase{"turn:192.0.2.10:abc", Outcome::InvalidArgument},
		UrlCase{"turn:192.0.2.10:", Outcome::InvalidArgument},
		UrlCase{"192.0.2.10", Outcome::InvalidArgument, "", 0, Relay::TurnUdp, "ICE server URL has no scheme"},
		UrlCase{"", Outcome::InvalidArgument, "", 0, Relay::TurnUdp, "ICE server URL has no scheme"},
		UrlCase{"turn:192.0.2.10:65536", Outcome::OutOfRange},
		UrlCase{"turn:192.0.2.10:70000?transport=tcp", Outcome::OutOfRange},
		UrlCase{"turn:192.0.2.10:99999999999999999999999", Outcome::OutOfRange}));

// With no user name the entry must read just as the library's own parser reads the URL, so the
// expected values come from an rtc::IceServer built directly instead of being written out.
TEST(IceServerEntryTest, EntryWithoutUserNameGoesToTheLibraryUnchanged)
{
	const IceServerEntry stun{"stun:stun.example.org:19302", "", ""};
	const rtc::IceServer direct(stun.url);
	const rtc::IceServer read = PeerTransportTestAccess::to_ice_server(stun);
	EXPECT_EQ(read.type, direct.type);
	EXPECT_EQ(read.hostname, direct.hostname);
	EXPECT_EQ(read.port, direct.port);

	// Credentials inside the URL are the library's to read.
	const IceServerEntry turn{"turn:bob:pw@192.0.2.10:3479?transport=tcp", "", ""};
	// The empty user name of the entry must not overwrite "bob" from the URL.
	const rtc::IceServer turn_read = PeerTransportTestAccess::to_ice_server(turn);
	EXPECT_EQ(turn_read.type, Type::Turn);
	EXPECT_EQ(turn_read.username, "bob");
	EXPECT_EQ(turn_read.port, 3479);
	EXPECT_EQ(turn_read.relayType, Relay::TurnTcp);
}

// A bad entry aborts start with nothing changed: still stopped, and the transport takes a new list.
TEST(IceServerEntryTest, BadEntryLeavesTransportStopped)
{
	// The bad entry stands last in each list, which the failure message relies on. The first list
	// puts a good entry ahead of it, so start fails after one entry has already been read; the
	// last has no user name, so the library's parser is the one to refuse it.
	const std::vector<IceServerEntry> bad_lists[] = {
		{{"stun:192.0.2.1", "", ""}, {"192.0.2.10", "alice", "pw"}},
		{{"turn:192.0.2.10:abc", "alice", "pw"}},
		{{"turn:192.0.2.10:65536", "alice", "pw"}},
		{{"http://192.0.2.10", "", ""}},
	};
	for (const auto &list : bad_lists) {
		PeerTransport transport;
		Recorder<std::string> states;
		transport.set_state_handler([&](const std::string &s) { states.add(s); });
		transport.configure(list);
		// The exception type differs from list to list, so any will do here.
		EXPECT_ANY_THROW(transport.start()) << list.back().url;
		// Asking for an offer is refused on a stopped transport, which shows that the failed start
		// did not leave it half started.
		EXPECT_THROW(transport.create_offer(), std::logic_error);
		EXPECT_EQ(states.size(), 0u);
		EXPECT_NO_THROW(transport.configure({{"turn:192.0.2.10", "alice", "pw"}}));
		EXPECT_NO_THROW(transport.start());
		// Exactly one state in total: the failed start reported nothing and the second one
		// reported "ready" once.
		EXPECT_EQ(states.snapshot(), std::vector<std::string>{"ready"});
	}
}

} // namespace
} // namespace korvan
