// Two peer connections in one process over loopback: connection, raw RTP both ways, JSEP
// behaviour (automatic answer, pending offers, renegotiation) and shutdown guarantees.
#include "peerpair.hpp"

#include <gtest/gtest.h>

#include "core/testhooks.hpp"
#include "rtc/rtp.hpp"

#include <atomic>

using namespace coretest;
using State = rtc::PeerConnection::State;
using Signaling = rtc::PeerConnection::SignalingState;
using Direction = rtc::Description::Direction;

namespace {

// Sends `count` RTP packets on `track` and waits until `received` has them all.
void exchange(const std::shared_ptr<rtc::Track> &track, Received &received, uint8_t pt, uint32_t ssrc, int count,
	      uint16_t firstSeq = 0)
{
	// Only packets beyond this mark are compared, so one `received` can serve several calls: the
	// renegotiation test reuses atB, and its second call starts at index 10.
	size_t before = received.count();
	std::vector<rtc::binary> sent;
	for (int i = 0; i < count; ++i) {
		sent.push_back(rtpPacket(pt, uint16_t(firstSeq + i), 1000u * i, ssrc, 100 + 10 * i));
		ASSERT_TRUE(track->send(sent.back().data(), sent.back().size()));
	}
	ASSERT_TRUE(waitFor([&] { return received.count() >= before + count; }, 5s))
		<< "got " << received.count() - before << " of " << count;
	auto messages = received.messages();
	for (int i = 0; i < count; ++i)
		EXPECT_EQ(rtpContent(messages[before + i]), rtpContent(sent[i])) << "packet " << i;
}

// Negotiates a's tracks with b and waits until b's single track is open.
void connectWithOneTrack(PeerPair &pair)
{
	pair.wire();
	pair.a->setLocalDescription();
	// A fatal assertion in a helper only returns from the helper, which is why callers wrap this
	// one in ASSERT_NO_FATAL_FAILURE before they index b's tracks.
	ASSERT_TRUE(pair.waitConnected());
	ASSERT_TRUE(waitFor([&] { return pair.remoteTracksOfB().size() == 1 && pair.remoteTracksOfB()[0]->isOpen(); }));
}

} // namespace

TEST(PeerConnection, ConnectsAndCarriesRtpBothWays)
{
	PeerPair pair;
	std::vector<State> statesOfA;
	std::mutex statesMutex;
	// Set before negotiation starts so that the first change, to Connecting, is recorded. The
	// callback can run while the test body does, hence the mutex, taken again for the final
	// checks.
	pair.a->onStateChange([&](State s) {
		std::lock_guard<std::mutex> lock(statesMutex);
		statesOfA.push_back(s);
	});
	auto video = pair.a->addTrack(videoSection("video", 1111));
	auto audio = pair.a->addTrack(audioSection("audio", 2222));
	std::atomic<int> opened{0};
	video->onOpen([&] { ++opened; });
	audio->onOpen([&] { ++opened; });
	pair.wire();
	pair.a->setLocalDescription();

	ASSERT_TRUE(pair.waitConnected());
	ASSERT_TRUE(waitFor([&] { return opened == 2; }));
	auto remote = pair.remoteTracksOfB();
	ASSERT_EQ(remote.size(), 2u);
	EXPECT_EQ(remote[0]->mid(), "video");
	EXPECT_EQ(remote[1]->mid(), "audio");
	ASSERT_TRUE(waitFor([&] { return remote[0]->isOpen() && remote[1]->isOpen(); }));
	EXPECT_EQ(pair.a->signalingState(), Signaling::Stable);
	EXPECT_EQ(pair.b->signalingState(), Signaling::Stable);

	Received atB[2], atA[2];
	atB[0].attach(remote[0]);
	atB[1].attach(remote[1]);
	atA[0].attach(video);
	atA[1].attach(audio);
	exchange(video, atB[0], 102, 1111, 40);
	exchange(audio, atB[1], 111, 2222, 40);
	exchange(remote[0], atA[0], 102, 3333, 40);
	exchange(remote[1], atA[1], 111, 4444, 40);

	std::lock_guard<std::mutex> lock(statesMutex);
	ASSERT_GE(statesOfA.size(), 2u);
	EXPECT_EQ(statesOfA.front(), State::Connecting);
	EXPECT_EQ(statesOfA.back(), State::Connected);
}

TEST(PeerConnection, MatchesLocalTracksByMidAndRenumbersPayloadTypes)
{
	PeerPair pair;
	auto videoA = pair.a->addTrack(videoSection("v", 1111, 102));
	// b added its own track for the same mid with another payload type for the same codec
	auto videoB = pair.b->addTrack(videoSection("v", 5555, 108));
	pair.wire();
	pair.a->setLocalDescription();
	ASSERT_TRUE(pair.waitConnected());
	ASSERT_TRUE(waitFor([&] { return videoA->isOpen() && videoB->isOpen(); }));
	EXPECT_TRUE(pair.remoteTracksOfB().empty()) << "a matched mid must not be reported as a new track";

	auto answer = pair.b->localDescription();
	ASSERT_TRUE(answer);
	auto *media = std::get<rtc::Description::Media *>(answer->media(0));
	EXPECT_EQ(media->payloadTypes(), std::vector<int>{102}) << "the answer uses the offerer's payload type";

	// b sends with its own payload type 108; a receives 102, and the other way round
	Received atA, atB;
	atA.attach(videoA);
	atB.attach(videoB);
	auto packet = rtpPacket(108, 1, 0, 5555, 300);
	ASSERT_TRUE(videoB->send(packet.data(), packet.size()));
	ASSERT_TRUE(waitFor([&] { return atA.count() == 1; }));
	auto expected = packet;
	// Byte 1 of an RTP header is the marker bit followed by the 7-bit payload type, so a plain 102
	// also says that the marker is clear. Only this byte differs in the expected packet;
	// everything else that rtpContent() covers must arrive as sent.
	expected[1] = std::byte(102);
	EXPECT_EQ(rtpContent(atA.messages()[0]), rtpContent(expected));

	packet = rtpPacket(102, 1, 0, 1111, 300);
	ASSERT_TRUE(videoA->send(packet.data(), packet.size()));
	ASSERT_TRUE(waitFor([&] { return atB.count() == 1; }));
	expected = packet;
	expected[1] = std::byte(108);
	EXPECT_EQ(rtpContent(atB.messages()[0]), rtpContent(expected));

	// A handler that keeps the packets it passes on (as the NACK responder does) finds them as
	// they were, and one sent again after a loss is renumbered again on the wire.
	struct Keeper final : rtc::MediaHandler {
		void outgoing(rtc::message_vector &messages, const rtc::message_callback &) override
		{
			// Keeps the message pointers, not copies, so if the payload type were rewritten in
			// place further on, the kept packet would change too and the comparison below would
			// fail.
			kept.insert(kept.end(), messages.begin(), messages.end());
		}
		rtc::message_vector kept;
	};
	struct ResetFilter {
		// An ASSERT that fails returns from the test early; the destructor removes the filter then
		// too, so that it does not stay in place for later tests.
		~ResetFilter() { rtc::impl::testing::setOutgoingRtpFilter(nullptr); }
	} resetFilter;
	std::atomic<int> dropped{0};
	// The filter returns whether a packet may go out. The first call compares 0 > 0 and drops the
	// packet; the second compares 1 > 0 and lets the resend through.
	rtc::impl::testing::setOutgoingRtpFilter([&](const std::byte *, size_t) { return dropped++ > 0; });
	auto keeper = std::make_shared<Keeper>();
	videoB->setMediaHandler(keeper);
	packet = rtpPacket(108, 2, 0, 5555, 300);
	videoB->send(packet.data(), packet.size()); // lost on the way
	ASSERT_EQ(keeper->kept.size(), 1u);
	EXPECT_EQ(static_cast<const rtc::binary &>(*keeper->kept[0]), packet);
	// The resend passes through the handler again and adds a second entry to `kept`. The data
	// pointer survives a reallocation of the vector because the bytes belong to the message, which
	// entry 0 still holds.
	ASSERT_TRUE(videoB->send(keeper->kept[0]->data(), keeper->kept[0]->size()));
	// The first arrival was the packet sent before the filter was set; the dropped one never
	// counts, so the resend is message 1.
	ASSERT_TRUE(waitFor([&] { return atA.count() == 2; }));
	expected = packet;
	expected[1] = std::byte(102);
	EXPECT_EQ(rtpContent(atA.messages()[1]), rtpContent(expected));
}

TEST(PeerConnection, RenegotiatesInStableStateWithoutRestart)
{
	PeerPair pair;
	auto video = pair.a->addTrack(videoSection("video", 1111));
	ASSERT_NO_FATAL_FAILURE(connectWithOneTrack(pair));
	auto first = *pair.a->localDescription();

	Received atB;
	atB.attach(pair.remoteTracksOfB()[0]);
	// Runs on across the rounds (0 to 9, then 10 to 19 and so on), because the SRTP session does
	// too: numbers used again under the same keys can be discarded as replays.
	uint16_t seq = 0;
	for (int round = 0; round < 4; ++round) {
		SCOPED_TRACE("round " + std::to_string(round));
		// Alternate the side that offers; a new section can only come with an offer of its owner.
		auto offerer = round % 2 == 0 ? pair.a : pair.b;
		std::shared_ptr<rtc::Track> added;
		// In round 2 a is the offerer, so its new section "audio2" with SSRC 7002 goes out with
		// that offer; rounds 1 and 3 are b's.
		if (round == 2)
			added = pair.a->addTrack(audioSection("audio" + std::to_string(round), 7000 + round));
		offerer->setLocalDescription(rtc::Description::Type::Offer);
		// The offer takes its side out of Stable before setLocalDescription() returns, so Stable
		// on both sides means that this round's answer was applied, not that nothing has begun.
		ASSERT_TRUE(waitFor([&] {
			return pair.a->signalingState() == Signaling::Stable &&
			       pair.b->signalingState() == Signaling::Stable;
		}));
		auto now = *pair.a->localDescription();
		EXPECT_EQ(now.iceUfrag(), first.iceUfrag());
		EXPECT_EQ(now.icePwd(), first.icePwd());
		EXPECT_EQ(now.fingerprint()->value, first.fingerprint()->value);
		// b answered the first offer as DTLS client; every later answer keeps those roles.
		auto ofB = *pair.b->localDescription();
		// The local description of a is an answer in rounds 1 and 3, that of b in rounds 0 and 2;
		// the role in an offer is not checked.
		if (now.type() == rtc::Description::Type::Answer)
			EXPECT_EQ(now.role(), rtc::Description::Role::Passive);
		if (ofB.type() == rtc::Description::Type::Answer)
			EXPECT_EQ(ofB.role(), rtc::Description::Role::Active);
		EXPECT_EQ(pair.a->state(), State::Connected);
		exchange(video, atB, 102, 1111, 10, seq);
		seq += 10;
		if (added) {
			ASSERT_TRUE(waitFor([&] { return added->isOpen(); }));
			auto remote = pair.remoteTracksOfB();
			ASSERT_EQ(remote.back()->mid(), added->mid());
			ASSERT_TRUE(waitFor([&] { return remote.back()->isOpen(); }));
			Received atNew;
			atNew.attach(remote.back());
			exchange(added, atNew, 111, 7000 + round, 5);
		}
	}
}

TEST(PeerConnection, IgnoresOfferWhileOwnOfferIsPending)
{
	rtc::PeerConnection pc;
	pc.addTrack(videoSection("video", 1));
	std::atomic<int> descriptions{0};
	pc.onLocalDescription([&](rtc::Description) { ++descriptions; });
	pc.setLocalDescription(rtc::Description::Type::Offer);
	auto offer = pc.localDescription();
	pc.setLocalDescription(rtc::Description::Type::Offer);
	// Read without waiting: the callback for the first offer is expected to have run inside the
	// call, and the second call must add neither a callback nor a changed description.
	EXPECT_EQ(descriptions, 1);
	EXPECT_EQ(pc.signalingState(), Signaling::HaveLocalOffer);
	EXPECT_EQ(std::string(*pc.localDescription()), std::string(*offer));
}

TEST(PeerConnection, RejectsCandidatesAndDescriptionsItCannotUse)
{
	rtc::PeerConnection pc;
	EXPECT_THROW(pc.addRemoteCandidate(rtc::Candidate("candidate:1 1 UDP 2122260223 127.0.0.1 4000 typ host", "0")),
		     std::logic_error);
	// no ICE credentials
	rtc::Description noIce("v=0\r\no=- 1 0 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
			       "a=mid:0\r\na=rtpmap:96 H264/90000\r\n",
			       "offer");
	EXPECT_THROW(pc.setRemoteDescription(noIce), std::invalid_argument);
	// an answer without an offer
	rtc::PeerConnection other;
	other.addTrack(videoSection("video", 1));
	other.setLocalDescription();
	auto offer = *other.localDescription();
	// The text is a real offer from `other`, relabelled as an answer; pc has no offer of its own
	// that it could belong to.
	EXPECT_THROW(pc.setRemoteDescription(rtc::Description(std::string(offer), "answer")), std::logic_error);
}

TEST(PeerConnection, CloseIsIdempotentAndCallbacksStopAfterReset)
{
	PeerPair pair;
	auto video = pair.a->addTrack(videoSection("video", 1111));
	ASSERT_NO_FATAL_FAILURE(connectWithOneTrack(pair));
	auto remote = pair.remoteTracksOfB()[0];

	// b closes itself from inside a message callback: no deadlock, and a reports the loss.
	std::atomic<bool> closedInside{false};
	remote->onMessage(
		[&](rtc::binary) {
			if (!closedInside.exchange(true))
				pair.b->close();
		},
		nullptr);
	std::atomic<int> closedEvents{0};
	remote->onClosed([&] { ++closedEvents; });
	auto packet = rtpPacket(102, 1, 0, 1111, 100);
	video->send(packet.data(), packet.size());
	ASSERT_TRUE(waitFor([&] { return pair.b->state() == State::Closed; }));
	EXPECT_TRUE(remote->isClosed());
	// a hears b's close_notify: disconnected, its track closed
	EXPECT_TRUE(waitFor([&] { return pair.a->state() == State::Disconnected && video->isClosed(); }));
	EXPECT_EQ(closedEvents, 1);
	pair.b->close();
	pair.b->close();
	EXPECT_EQ(closedEvents, 1);

	// After resetCallbacks returns nothing is called any more.
	std::atomic<int> afterReset{0};
	// The state of a is Disconnected here and close() moves it to Closed, so a callback still
	// installed would have a change to report.
	pair.a->onStateChange([&](State) { ++afterReset; });
	video->onClosed([&] { ++afterReset; });
	pair.a->resetCallbacks();
	video->resetCallbacks();
	pair.a->close();
	pair.a->close();
	EXPECT_EQ(pair.a->state(), State::Closed);
	EXPECT_EQ(afterReset, 0);
	EXPECT_FALSE(video->isOpen());
	EXPECT_FALSE(video->send(packet.data(), packet.size()));
}

TEST(PeerConnection, MethodsCanBeCalledFromInsideCallbacks)
{
	PeerPair pair;
	auto video = pair.a->addTrack(videoSection("video", 1111));
	// On connection, a renegotiates from inside its own state callback and reads its state.
	std::atomic<bool> renegotiated{false};
	// The callback is stored in a itself; a shared_ptr captured in it would make a keep itself
	// alive.
	std::weak_ptr<rtc::PeerConnection> weakA = pair.a;
	pair.a->onStateChange([&, weakA](State state) {
		auto a = weakA.lock();
		// The flag is set last in the condition, so an earlier state such as Connecting does not
		// use it up, and a second Connected does not start another offer.
		if (state != State::Connected || !a || renegotiated.exchange(true))
			return;
		EXPECT_EQ(a->state(), State::Connected);
		EXPECT_TRUE(a->localDescription());
		a->setLocalDescription(rtc::Description::Type::Offer);
	});
	// b sets up the track it is given from inside onTrack.
	std::weak_ptr<rtc::PeerConnection> weakB = pair.b;
	std::mutex trackMutex;
	std::shared_ptr<rtc::Track> trackOfB;
	pair.b->onTrack([&, weakB](std::shared_ptr<rtc::Track> track) {
		EXPECT_EQ(track->description().type(), "video");
		if (auto b = weakB.lock())
			EXPECT_TRUE(b->remoteDescription());
		track->setMediaHandler(std::make_shared<rtc::MediaHandler>());
		std::lock_guard<std::mutex> lock(trackMutex);
		trackOfB = track;
	});
	pair.wire();
	pair.a->setLocalDescription();
	ASSERT_TRUE(pair.waitConnected());
	ASSERT_TRUE(waitFor([&] {
		return renegotiated && pair.a->signalingState() == Signaling::Stable &&
		       pair.b->signalingState() == Signaling::Stable;
	}));
	std::shared_ptr<rtc::Track> remote;
	{
		std::lock_guard<std::mutex> lock(trackMutex);
		remote = trackOfB;
	}
	ASSERT_TRUE(remote);
	ASSERT_TRUE(waitFor([&] { return remote->isOpen() && video->isOpen(); }));

	// b's last owner lets go of it from inside one of b's callbacks, on b's own thread.
	std::mutex ownerMutex;
	std::shared_ptr<rtc::PeerConnection> lastOwner;
	// This leaves pair.b empty, so the test holds b only through `lastOwner`; the weak_ptr
	// captured above does not count as an owner.
	std::swap(lastOwner, pair.b);
	std::atomic<bool> released{false};
	remote->onMessage(
		[&](rtc::binary) {
			// Ownership is swapped out under the lock, but the reset, and b's destruction with it,
			// comes after the lock is released. A later message finds `lastOwner` empty and resets
			// nothing.
			std::shared_ptr<rtc::PeerConnection> dropped;
			{
				std::lock_guard<std::mutex> lock(ownerMutex);
				std::swap(dropped, lastOwner);
			}
			dropped.reset();
			released = true;
		},
		nullptr);
	auto packet = rtpPacket(102, 1, 0, 1111, 100);
	ASSERT_TRUE(video->send(packet.data(), packet.size()));
	// `released` is set after reset() returns, so seeing it shows that letting go of b on that
	// thread did not block on itself.
	ASSERT_TRUE(waitFor([&] { return released.load(); }));
	EXPECT_TRUE(waitFor([&] { return remote->isClosed(); }));
}

TEST(PeerConnection, GathersHostCandidatesInTheConfiguredPortRange)
{
	rtc::Configuration config;
	config.portRangeBegin = 42000;
	config.portRangeEnd = 42010;
	PeerPair pair(config, config);
	std::mutex mutex;
	std::vector<rtc::Candidate> candidates;
	pair.a->addTrack(videoSection("video", 1111));
	pair.wire();
	std::weak_ptr<rtc::PeerConnection> weakB = pair.b;
	// Besides recording, the handler has to pass each candidate on to b. It does so after the lock
	// is released, so the mutex is not held during the call into the library.
	pair.a->onLocalCandidate([&, weakB](rtc::Candidate c) {
		{
			std::lock_guard<std::mutex> lock(mutex);
			candidates.push_back(c);
		}
		if (auto b = weakB.lock())
			b->addRemoteCandidate(c);
	});
	pair.a->setLocalDescription();
	ASSERT_TRUE(pair.waitConnected());
	// A connection does not need every candidate, so it can be up before gathering ends; without
	// this wait the counts compared below could come from a partial list.
	ASSERT_TRUE(waitFor([&] { return pair.a->gatheringState() == rtc::PeerConnection::GatheringState::Complete; }));
	std::lock_guard<std::mutex> lock(mutex);
	ASSERT_FALSE(candidates.empty());
	for (const auto &c : candidates) {
		EXPECT_EQ(c.type(), rtc::Candidate::Type::Host) << c.candidate();
		EXPECT_EQ(c.transportType(), rtc::Candidate::TransportType::Udp) << "ICE-TCP is off by default";
		ASSERT_TRUE(c.port());
		EXPECT_GE(*c.port(), 42000);
		EXPECT_LE(*c.port(), 42010);
	}
	// Candidates reported one by one must add up to those in the description, which is marked as
	// ended once gathering is complete.
	EXPECT_EQ(pair.a->localDescription()->candidates().size(), candidates.size());
	EXPECT_TRUE(pair.a->localDescription()->ended());
}
