// Relay-only connections through coturn on loopback with TURN REST credentials, the client
// reaching the server over UDP and over TCP; and credentials the server refuses.
#include "peerpair.hpp"
#include "turnserver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

using namespace coretest;
using peertest::TurnServer;
using Relay = rtc::IceServer::RelayType;

namespace {

rtc::Configuration relayOnly(const TurnServer &turn, Relay relay, std::pair<std::string, std::string> credentials)
{
	rtc::Configuration config;
	// With this policy host and reflexive candidates are not used, so a connection that comes up
	// must have gone through the server.
	config.iceTransportPolicy = rtc::TransportPolicy::Relay;
	config.iceServers.emplace_back("127.0.0.1", turn.port(), credentials.first, credentials.second, relay);
	return config;
}

// Records the candidates one side gathers and passes each on to the other side. Callbacks add to
// the list while the test may read it, so both take the mutex.
struct CandidateLog {
	std::mutex mutex;
	std::vector<rtc::Candidate> candidates;

	void watch(rtc::PeerConnection &pc, std::shared_ptr<rtc::PeerConnection> other)
	{
		// A strong pointer here would let the two connections keep each other alive through their
		// callbacks.
		std::weak_ptr<rtc::PeerConnection> weak = other;
		pc.onLocalCandidate([this, weak](rtc::Candidate c) {
			{
				std::lock_guard<std::mutex> lock(mutex);
				candidates.push_back(c);
			}
			// The lock is released by now, so the other connection is not called while it is held.
			if (auto o = weak.lock())
				o->addRemoteCandidate(c);
		});
	}
};

// Wires the pair, logging the candidates each side gathers, and lets a offer.
void negotiate(PeerPair &pair, CandidateLog &logA, CandidateLog &logB)
{
	pair.wire();
	// The logs are attached after wire, so that their candidate handlers are the ones in place,
	// and before the local description, which can start gathering.
	logA.watch(*pair.a, pair.b);
	logB.watch(*pair.b, pair.a);
	pair.a->setLocalDescription();
}

// The parameter is the transport from client to server; each test runs once per value.
class Turn : public ::testing::TestWithParam<Relay> {};

} // namespace

TEST_P(Turn, RelayOnlyConnectionCarriesMedia)
{
	// The server is declared first so that it outlives the connections that relay through it.
	TurnServer turn;
	PeerPair pair(relayOnly(turn, GetParam(), turn.credentials("alice")),
		      relayOnly(turn, GetParam(), turn.credentials("bob")));
	auto video = pair.a->addTrack(videoSection("video", 1111));
	CandidateLog logA, logB;
	negotiate(pair, logA, logB);

	ASSERT_TRUE(pair.waitConnected(20s));
	{
		std::lock_guard<std::mutex> lock(logA.mutex);
		// Checked first, because the loop would pass on an empty list.
		ASSERT_FALSE(logA.candidates.empty());
		for (const auto &c : logA.candidates)
			EXPECT_EQ(c.type(), rtc::Candidate::Type::Relayed) << c.candidate();
	}
	// The track appears at b only once the offer has been handled, and may open later still.
	ASSERT_TRUE(waitFor([&] { return pair.remoteTracksOfB().size() == 1 && pair.remoteTracksOfB()[0]->isOpen(); }));
	auto remote = pair.remoteTracksOfB()[0];
	Received atB, atA;
	// Both receivers are attached before the first packet is sent, so that all 20 can be counted.
	atB.attach(remote);
	atA.attach(video);
	for (uint16_t i = 0; i < 20; ++i) {
		// Timestamps step by 3000, a thirtieth of a second at 90 kHz. The directions differ in
		// SSRC and payload size.
		auto forward = rtpPacket(102, i, i * 3000, 1111, 800);
		auto backward = rtpPacket(102, i, i * 3000, 3333, 600);
		video->send(forward.data(), forward.size());
		remote->send(backward.data(), backward.size());
	}
	EXPECT_TRUE(waitFor([&] { return atB.count() == 20 && atA.count() == 20; }, 5s))
		<< "b got " << atB.count() << ", a got " << atA.count();
	// The last packet has sequence number 19 and timestamp 57000; its content is compared, not
	// just the count.
	EXPECT_EQ(rtpContent(atB.messages().back()), rtpContent(rtpPacket(102, 19, 19 * 3000, 1111, 800)));
}

TEST_P(Turn, RefusedCredentialsGiveNoConnection)
{
	TurnServer turn;
	auto good = turn.credentials("carol");
	// A lifetime of -60 puts the expiry a minute in the past, while the password still matches the
	// name.
	auto expired = turn.credentials("carol", -60);
	PeerPair pair(relayOnly(turn, GetParam(), {good.first, "wrong" + good.second}),
		      relayOnly(turn, GetParam(), expired));
	pair.a->addTrack(videoSection("video", 1111));
	CandidateLog logA, logB;
	negotiate(pair, logA, logB);
	EXPECT_FALSE(pair.waitConnected(4s));
	// This log belongs to a, the side with the wrong password.
	std::lock_guard<std::mutex> lock(logA.mutex);
	EXPECT_TRUE(logA.candidates.empty()) << "no relay candidate without an allocation";
}

// Servers handed to gatherLocalCandidates count as much as those of the configuration.
TEST_P(Turn, ServersGivenWhenGatheringAreUsed)
{
	TurnServer turn;
	auto credentials = turn.credentials("late");
	// This configuration names no server, so a relayed candidate at a can come only from the list
	// passed to gatherLocalCandidates.
	rtc::Configuration late;
	late.iceTransportPolicy = rtc::TransportPolicy::Relay;
	// Keeps the local description set in negotiate from starting to gather before the servers are
	// given.
	late.disableAutoGathering = true;
	PeerPair pair(late, relayOnly(turn, GetParam(), turn.credentials("b")));
	auto video = pair.a->addTrack(videoSection("video", 1111));
	CandidateLog logA, logB;
	negotiate(pair, logA, logB);
	pair.a->gatherLocalCandidates(
		{rtc::IceServer("127.0.0.1", turn.port(), credentials.first, credentials.second, GetParam())});
	ASSERT_TRUE(pair.waitConnected(15s));

	rtc::Candidate local, remote;
	ASSERT_TRUE(pair.a->getSelectedCandidatePair(&local, &remote));
	EXPECT_EQ(local.type(), rtc::Candidate::Type::Relayed);
	std::lock_guard<std::mutex> lock(logA.mutex);
	ASSERT_FALSE(logA.candidates.empty());
	for (const auto &candidate : logA.candidates)
		EXPECT_EQ(candidate.type(), rtc::Candidate::Type::Relayed) << candidate.candidate();
}

// Once the other side has closed, nothing on the ICE side brings this connection back: over a relay
// the nomination finishes late, and that must not read as a new link to a peer that is gone.
TEST_P(Turn, ConnectionClosedByThePeerStaysDown)
{
	TurnServer turn;
	PeerPair pair(relayOnly(turn, GetParam(), turn.credentials("dora")),
		      relayOnly(turn, GetParam(), turn.credentials("emil")));
	auto video = pair.a->addTrack(videoSection("video", 1111));
	std::mutex mutex;
	std::vector<rtc::PeerConnection::State> states;
	// Registered before negotiating, so that the first Connected is in the record too.
	pair.a->onStateChange([&](rtc::PeerConnection::State state) {
		std::lock_guard<std::mutex> lock(mutex);
		states.push_back(state);
	});
	CandidateLog logA, logB;
	negotiate(pair, logA, logB);
	ASSERT_TRUE(pair.waitConnected(20s));
	pair.b->close();
	ASSERT_TRUE(waitFor([&] { return pair.a->state() == rtc::PeerConnection::State::Disconnected; }, 5s));
	EXPECT_TRUE(video->isClosed());

	// Long enough for the relayed pair's nomination and several consent checks.
	std::this_thread::sleep_for(3s);
	// The present state alone would miss a short return, so the recorded states are searched as
	// well.
	EXPECT_NE(pair.a->state(), rtc::PeerConnection::State::Connected);
	std::lock_guard<std::mutex> lock(mutex);
	const auto down = std::find(states.begin(), states.end(), rtc::PeerConnection::State::Disconnected);
	ASSERT_NE(down, states.end());
	// Counting starts at the first Disconnected: Connected, Disconnected gives 0, while Connected,
	// Disconnected, Connected, Disconnected gives 1.
	EXPECT_EQ(std::count(down, states.end(), rtc::PeerConnection::State::Connected), 0)
		<< "the connection came back after its peer closed it";
}

// The lambda supplies the last part of each test name, which may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(OverUdpAndTcp, Turn, ::testing::Values(Relay::TurnUdp, Relay::TurnTcp),
			 [](const auto &info) { return info.param == Relay::TurnUdp ? "Udp" : "Tcp"; });
