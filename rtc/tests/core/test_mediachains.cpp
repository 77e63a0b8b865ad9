// Full H.264 and Opus handler chains on two peer connections over loopback: what goes in as
// frames on one side comes out byte for byte on the other (start codes written with 4 bytes),
// with the RTP timestamp and its value in seconds.
#include "mediachains.hpp"
#include "peerpair.hpp"

#include <gtest/gtest.h>

#include "core/testhooks.hpp"
#include "media/rtcpparser.hpp"

#include <cmath>
#include <set>

using namespace coretest;

namespace {

struct Side {
	std::shared_ptr<rtc::Track> video, audio;
	std::shared_ptr<rtc::RtpPacketizationConfig> videoConfig, audioConfig;
	Received videoIn, audioIn;
};

// Everything in one burst, as fast as the chains take it.
void sendMedia(Side &from, int frames)
{
	for (int i = 0; i < frames; ++i) {
		bool key = i % 10 == 0;
		// key frames are split into FU-A fragments, small slices go as single NAL unit packets
		from.video->sendFrame(accessUnit(i, key, key ? 6000 + 37 * i : 200 + 50 * i),
				      rtc::FrameInfo(std::chrono::duration<double>(i / 30.0)));
		for (int k = 0; k < 2; ++k) {
			int n = 2 * i + k;
			rtc::binary opus(60 + (n * 13) % 200);
			for (size_t b = 0; b < opus.size(); ++b)
				opus[b] = std::byte((n + b * 3) & 0xFF);
			from.audio->sendFrame(std::move(opus), rtc::FrameInfo(std::chrono::duration<double>(n * 0.02)));
		}
	}
}

void checkReceived(const Side &from, const Side &to, int frames)
{
	ASSERT_TRUE(waitFor(
		[&] {
			return to.videoIn.frames().size() >= size_t(frames) &&
			       to.audioIn.frames().size() >= size_t(2 * frames);
		},
		10s))
		<< "video " << to.videoIn.frames().size() << " audio " << to.audioIn.frames().size();
	auto video = to.videoIn.frames();
	ASSERT_EQ(video.size(), size_t(frames));
	for (int i = 0; i < frames; ++i) {
		bool key = i % 10 == 0;
		EXPECT_EQ(video[i].first, withLongStartCodes(accessUnit(i, key, key ? 6000 + 37 * i : 200 + 50 * i)))
			<< "frame " << i;
		uint32_t expected = from.videoConfig->startTimestamp + uint32_t(std::lround(i / 30.0 * 90000));
		EXPECT_EQ(video[i].second.timestamp, expected);
		ASSERT_TRUE(video[i].second.timestampSeconds);
		EXPECT_DOUBLE_EQ(video[i].second.timestampSeconds->count(), expected / 90000.0);
	}
	auto audio = to.audioIn.frames();
	ASSERT_EQ(audio.size(), size_t(2 * frames));
	for (int n = 0; n < 2 * frames; ++n) {
		ASSERT_EQ(audio[n].first.size(), size_t(60 + (n * 13) % 200));
		EXPECT_EQ(audio[n].first[0], std::byte(n & 0xFF));
		EXPECT_EQ(audio[n].second.timestamp, from.audioConfig->startTimestamp + uint32_t(n * 960));
	}
}

} // namespace

TEST(MediaChains, H264AndOpusArriveByteExactBothWays)
{
	PeerPair pair;
	Side a, b;
	a.video = pair.a->addTrack(videoSection("video", 1111));
	a.audio = pair.a->addTrack(audioSection("audio", 2222));
	a.videoConfig = attachVideoChain(a.video, 1111);
	a.audioConfig = attachAudioChain(a.audio, 2222);
	a.videoIn.attach(a.video);
	a.audioIn.attach(a.audio);
	pair.wire();
	pair.a->setLocalDescription();
	ASSERT_TRUE(pair.waitConnected());
	ASSERT_TRUE(waitFor([&] { return pair.remoteTracksOfB().size() == 2; }));
	auto remote = pair.remoteTracksOfB();
	b.video = remote[0];
	b.audio = remote[1];
	b.videoConfig = attachVideoChain(b.video, 3333);
	b.audioConfig = attachAudioChain(b.audio, 4444);
	b.videoIn.attach(b.video);
	b.audioIn.attach(b.audio);
	ASSERT_TRUE(waitFor(
		[&] { return a.video->isOpen() && a.audio->isOpen() && b.video->isOpen() && b.audio->isOpen(); }));

	const int frames = 60;
	sendMedia(a, frames);
	sendMedia(b, frames);
	checkReceived(a, b, frames);
	checkReceived(b, a, frames);
}

// A receiving session names the stream that media came from; a track without handlers sends the
// Picture Loss Indication itself, naming the SSRC the sender announced. Either way it reaches the
// sender about its own stream.
TEST(MediaChains, KeyframeRequestReachesTheSender)
{
	for (bool receiverHandlers : {true, false}) {
		SCOPED_TRACE(receiverHandlers ? "receiver with handlers" : "receiver without handlers");
		PeerPair pair;
		auto video = pair.a->addTrack(videoSection("video", 1111));
		attachVideoChain(video, 1111);
		std::atomic<int> plis{0};
		video->onMessage(
			[&](rtc::binary packet) {
				for (const auto &pli : rtc::impl::RtcpParser::Parse(packet.data(), packet.size()).plis)
					plis += pli.mediaSsrc == 1111;
			},
			nullptr);
		pair.wire();
		pair.a->setLocalDescription();
		ASSERT_TRUE(pair.waitConnected());
		ASSERT_TRUE(waitFor(
			[&] { return pair.remoteTracksOfB().size() == 1 && pair.remoteTracksOfB()[0]->isOpen(); }));
		auto remote = pair.remoteTracksOfB()[0];
		if (receiverHandlers)
			attachVideoChain(remote, 3333);
		ASSERT_TRUE(waitFor([&] { return video->isOpen(); }));
		// the receiver knows the sender's SSRC once media has arrived
		video->sendFrame(accessUnit(0, true, 2000), rtc::FrameInfo(std::chrono::duration<double>(0)));
		std::this_thread::sleep_for(100ms);
		EXPECT_TRUE(remote->requestKeyframe());
		EXPECT_TRUE(waitFor([&] { return plis > 0; }, 5s));
	}
}

TEST(MediaChains, NackResendsRestoreFramesLostOnTheSendingPath)
{
	// Every 7th video packet is dropped the first time it is sent; its resend goes through. The
	// first packets are spared: a receiver cannot know what it missed before the first it got.
	std::mutex mutex;
	std::set<uint16_t> seen;
	int dropped = 0, passed = 0;
	rtc::impl::testing::setOutgoingRtpFilter([&](const std::byte *data, size_t) {
		if (std::to_integer<int>(data[1] & std::byte(0x7F)) != 102)
			return true;
		uint16_t seq = uint16_t(std::to_integer<int>(data[2]) << 8 | std::to_integer<int>(data[3]));
		std::lock_guard<std::mutex> lock(mutex);
		if (++passed > 5 && seq % 7 == 3 && seen.insert(seq).second) {
			++dropped;
			return false;
		}
		return true;
	});
	struct ResetFilter {
		~ResetFilter() { rtc::impl::testing::setOutgoingRtpFilter(nullptr); }
	} resetFilter;

	PeerPair pair;
	Side a;
	a.video = pair.a->addTrack(videoSection("video", 1111));
	a.videoConfig = attachVideoChain(a.video, 1111);
	pair.wire();
	pair.a->setLocalDescription();
	ASSERT_TRUE(pair.waitConnected());
	ASSERT_TRUE(waitFor([&] { return pair.remoteTracksOfB().size() == 1 && pair.remoteTracksOfB()[0]->isOpen(); }));
	Received atB;
	auto remote = pair.remoteTracksOfB()[0];
	attachVideoChain(remote, 3333);
	atB.attach(remote);
	ASSERT_TRUE(waitFor([&] { return a.video->isOpen(); }));

	// A loss shows only once a later packet arrives: a few more frames follow the counted ones.
	const int frames = 30;
	for (int i = 0; i < frames + 3; ++i) {
		a.video->sendFrame(accessUnit(i, i % 10 == 0, 3000),
				   rtc::FrameInfo(std::chrono::duration<double>(i / 30.0)));
		std::this_thread::sleep_for(10ms);
	}
	EXPECT_TRUE(waitFor([&] { return atB.frames().size() >= size_t(frames); }, 10s))
		<< "frames " << atB.frames().size() << " of " << frames;
	auto received = atB.frames();
	for (size_t i = 0; i < received.size() && i < size_t(frames); ++i)
		EXPECT_EQ(received[i].first, withLongStartCodes(accessUnit(int(i), i % 10 == 0, 3000)))
			<< "frame " << i;
	std::lock_guard<std::mutex> lock(mutex);
	std::cout << "dropped " << dropped << " packets on first send; " << received.size() << " of " << frames
		  << " frames arrived whole" << std::endl;
	EXPECT_GT(dropped, 10);
}

// The selected candidate pair and the round-trip time that the receiver reports give.
TEST(MediaChains, SelectedPairAndRoundTripTimeOnceConnected)
{
	PeerPair pair;
	rtc::Candidate local, remote;
	EXPECT_FALSE(pair.a->getSelectedCandidatePair(&local, &remote));
	EXPECT_FALSE(pair.a->rtt());

	auto video = pair.a->addTrack(videoSection("video", 1111));
	auto config = attachVideoChain(video, 1111);
	pair.wire();
	pair.a->setLocalDescription();
	ASSERT_TRUE(pair.waitConnected());
	ASSERT_TRUE(waitFor([&] { return pair.remoteTracksOfB().size() == 1 && pair.remoteTracksOfB()[0]->isOpen(); }));
	attachVideoChain(pair.remoteTracksOfB()[0], 2222);
	ASSERT_TRUE(waitFor([&] { return video->isOpen(); }));

	ASSERT_TRUE(pair.a->getSelectedCandidatePair(&local, &remote));
	EXPECT_EQ(local.type(), rtc::Candidate::Type::Host);
	EXPECT_EQ(remote.type(), rtc::Candidate::Type::Host);
	ASSERT_TRUE(local.address() && local.port() && remote.address() && remote.port());
	EXPECT_EQ(*local.address() + ":" + std::to_string(*local.port()), pair.a->localAddress());
	EXPECT_EQ(*remote.address() + ":" + std::to_string(*remote.port()), pair.a->remoteAddress());
	rtc::Candidate localOfB, remoteOfB;
	ASSERT_TRUE(pair.b->getSelectedCandidatePair(&localOfB, &remoteOfB));
	EXPECT_EQ(localOfB.port(), remote.port());
	EXPECT_EQ(remoteOfB.port(), local.port());
	// Null pointers are allowed.
	EXPECT_TRUE(pair.a->getSelectedCandidatePair(nullptr, nullptr));

	// a sends, b answers a's sender reports: a measures the round trip. b sends nothing, so it
	// has no report about a stream of its own.
	int frame = 0;
	ASSERT_TRUE(waitFor(
		[&] {
			video->sendFrame(accessUnit(frame, frame == 0, 300),
					 rtc::FrameInfo(std::chrono::duration<double>(frame / 30.0)));
			++frame;
			return pair.a->rtt().has_value();
		},
		5s));
	EXPECT_GE(pair.a->rtt()->count(), 0);
	EXPECT_LT(pair.a->rtt()->count(), 1000); // loopback
	EXPECT_FALSE(pair.b->rtt());
}
