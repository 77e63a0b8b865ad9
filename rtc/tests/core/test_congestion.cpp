// Transport-wide congestion control between two real peers over loopback: what is offered and
// answered, and a target bitrate reaching the sending application.
#include "mediachains.hpp"
#include "peerpair.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>

using namespace coretest;

namespace {

const std::string Uri = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

// The SDP with every line containing `text` left out.
std::string without(const std::string &sdp, const std::string &text)
{
	std::string out, line;
	std::istringstream in(sdp);
	while (std::getline(in, line))
		if (line.find(text) == std::string::npos)
			out += line + "\n";
	return out;
}

TEST(Congestion, OfferCarriesTransportCcAndTheAnswerFollowsTheOfferer)
{
	rtc::PeerConnection offerer;
	offerer.addTrack(videoSection("video", 1111));
	offerer.addTrack(audioSection("audio", 2222));
	offerer.setLocalDescription();
	const std::string offer = std::string(*offerer.localDescription());
	EXPECT_NE(offer.find("a=extmap:3 " + Uri), std::string::npos) << offer;
	EXPECT_NE(offer.find("a=rtcp-fb:102 transport-cc"), std::string::npos) << offer;
	EXPECT_NE(offer.find("a=rtcp-fb:111 transport-cc"), std::string::npos) << offer;

	struct Case {
		const char *name;
		std::string offer;
		std::string expectedExtmap; // empty: none, and no transport-cc feedback
	};
	const Case cases[] = {
		{"offered", offer, "a=extmap:3 " + Uri},
		{"offered under another id", std::regex_replace(offer, std::regex("extmap:3 "), "extmap:7 "),
		 "a=extmap:7 " + Uri},
		{"not offered", without(without(offer, Uri), "transport-cc"), ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		rtc::PeerConnection answerer;
		answerer.setRemoteDescription(rtc::Description(c.offer, "offer"));
		ASSERT_TRUE(answerer.localDescription());
		const std::string answer = std::string(*answerer.localDescription());
		if (c.expectedExtmap.empty()) {
			EXPECT_EQ(answer.find(Uri), std::string::npos) << answer;
			EXPECT_EQ(answer.find("transport-cc"), std::string::npos) << answer;
		} else {
			EXPECT_NE(answer.find(c.expectedExtmap), std::string::npos) << answer;
		}
	}
}

// Sends 30 access units a second of `frameSize` bytes on `track` for `duration`.
void sendVideo(const std::shared_ptr<rtc::Track> &track, size_t frameSize, std::chrono::milliseconds duration)
{
	const auto start = std::chrono::steady_clock::now();
	for (int i = 0; std::chrono::steady_clock::now() - start < duration; ++i) {
		rtc::FrameInfo info(0);
		info.timestampSeconds = std::chrono::duration<double>(i / 30.0);
		track->sendFrame(accessUnit(i, i % 30 == 0, frameSize), info);
		std::this_thread::sleep_until(start + std::chrono::milliseconds(i * 1000 / 30 + 33));
	}
}

TEST(Congestion, SenderLearnsATargetFromTheReceiversFeedback)
{
	for (bool negotiated : {true, false}) {
		SCOPED_TRACE(negotiated ? "negotiated" : "answerer without transport-cc");
		PeerPair pair;
		auto video = pair.a->addTrack(videoSection("video", 1111));
		attachVideoChain(video, 1111);
		if (!negotiated) {
			// The answer a gets says nothing of transport-cc, as from a peer without it.
			pair.a->onLocalDescription([&](rtc::Description offer) {
				pair.b->setRemoteDescription(rtc::Description(std::string(offer), "offer"));
			});
			pair.b->onLocalDescription([&](rtc::Description answer) {
				pair.a->setRemoteDescription(rtc::Description(
					without(without(std::string(answer), Uri), "transport-cc"), "answer"));
			});
			pair.a->onLocalCandidate([&](rtc::Candidate c) { pair.b->addRemoteCandidate(c); });
			pair.b->onLocalCandidate([&](rtc::Candidate c) { pair.a->addRemoteCandidate(c); });
		} else {
			pair.wire();
		}
		std::atomic<unsigned> reports{0}, last{0};
		pair.a->onTargetBitrate([&](unsigned int bitrate) {
			++reports;
			last = bitrate;
		});
		pair.a->setLocalDescription();
		ASSERT_TRUE(pair.waitConnected());
		ASSERT_TRUE(waitFor([&] { return video->isOpen(); }));

		// About 2 Mb/s: 8 kB access units, 30 a second, over a path that carries far more.
		sendVideo(video, 8000, 2s);
		if (!negotiated) {
			EXPECT_EQ(reports, 0u);
			EXPECT_FALSE(pair.a->targetBitrate());
			continue;
		}
		ASSERT_GT(reports, 0u);
		std::printf("target after 2 s at about 2 Mb/s over loopback: %.2f Mb/s (%u reports)\n", last / 1e6,
			    unsigned(reports));
		// It follows what arrives: near the sent rate, never far above it.
		EXPECT_GE(last, 1'500'000u);
		EXPECT_LE(last, 4'000'000u);
		EXPECT_EQ(pair.a->targetBitrate(), last.load());
	}
}

} // namespace
