// aiortc (Debian's python3-aiortc) as the other peer, once offering and once answering:
// H.264 and Opus flow both ways, aiortc decodes ours and FFmpeg decodes aiortc's here.
// aiortc does not trickle, so descriptions are exchanged with all candidates inside.
#include "childprocess.hpp"
#include "mediaendpoint.hpp"

#include <gtest/gtest.h>

#include <regex>

using namespace peertest;

namespace {

std::string script()
{
	return std::string(RTC_TEST_AREA_DIR) + "/aiortc_peer.py";
}

// The -1 defaults fail every check below, so a result line that does not parse cannot pass as a
// count.
struct AiortcResult {
	int video = -1, audio = -1, width = -1;
};

AiortcResult parseResult(const std::string &line)
{
	AiortcResult r;
	std::smatch m;
	// For example, "video=90 audio=140 width=320" gives 90, 140 and 320.
	if (std::regex_search(line, m, std::regex("video=(\\d+) audio=(\\d+) width=(\\d+)")))
		r = {std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3])};
	return r;
}

void sendDescription(ChildProcess &peer, const rtc::Description &description)
{
	// The peer reads one message per line, so the description's line ends are escaped: "SDP offer
	// v=0\r\n" with the line end spelled out in letters.
	peer.writeLine("SDP " + description.typeString() + " " + escapeLines(std::string(description)));
}

// Media both ways for a while, then what each side decoded.
void exchangeMediaAndCheck(MediaEndpoint &ours, ChildProcess &peer)
{
	// A failed ASSERT leaves only this helper, not the calling test, so both tests call it last.
	ASSERT_TRUE(ours.waitOpen()) << peer.transcript();
	ours.sendFor(3s);
	auto result = peer.waitFor("RESULT ", 30s);
	ASSERT_TRUE(result) << peer.transcript();
	auto theirs = parseResult(*result);
	// About 100 pictures and 150 audio packets go out in 3 s; the limits of 30 and 50 leave room
	// for losses and a slow start.
	EXPECT_GT(theirs.video, 30) << "aiortc decoded too few of our pictures: " << *result;
	EXPECT_GT(theirs.audio, 50) << "aiortc decoded too few of our audio frames: " << *result;
	// 320 is the default width of Encoder::h264, so this shows that real pictures were decoded.
	EXPECT_EQ(theirs.width, 320);
	EXPECT_GT(ours.videoFramesDecoded(), 30) << "received " << ours.videoFramesReceived();
	EXPECT_GT(ours.audioFramesDecoded(), 50) << "received " << ours.audioFramesReceived();
	EXPECT_EQ(ours.videoWidth(), 320);
	std::cout << "aiortc decoded video " << theirs.video << " audio " << theirs.audio << "; we decoded video "
		  << ours.videoFramesDecoded() << " audio " << ours.audioFramesDecoded() << std::endl;
}

} // namespace

TEST(Aiortc, AnswersOurOffer)
{
	// Declared before the endpoint, the peer process is destroyed after it, so our connection
	// closes while the peer can still be running.
	ChildProcess peer({"/usr/bin/python3", script(), "--role", "answer", "--seconds", "5"});
	MediaEndpoint ours;
	ours.addOwnTracks();
	ours.pc->setLocalDescription();
	auto offer = ours.completeLocalDescription();
	ASSERT_TRUE(offer);
	sendDescription(peer, *offer);

	auto answer = peer.waitFor("SDP answer ", 20s);
	ASSERT_TRUE(answer) << "aiortc gave no answer:\n" << peer.transcript();
	ours.pc->setRemoteDescription(rtc::Description(unescapeLines(*answer), "answer"));
	exchangeMediaAndCheck(ours, peer);
}

TEST(Aiortc, OffersToUs)
{
	ChildProcess peer({"/usr/bin/python3", script(), "--role", "offer", "--seconds", "5"});
	MediaEndpoint ours;
	// The track callback has to be in place before the remote offer is set, since that is what
	// creates the tracks.
	ours.acceptRemoteTracks();
	auto offer = peer.waitFor("SDP offer ", 20s);
	ASSERT_TRUE(offer) << "aiortc gave no offer:\n" << peer.transcript();
	ours.pc->setRemoteDescription(rtc::Description(unescapeLines(*offer), "offer"));
	// No local description is set by hand: setting the remote offer makes the connection produce
	// its answer, as the type check below confirms.
	auto answer = ours.completeLocalDescription();
	ASSERT_TRUE(answer);
	EXPECT_EQ(answer->type(), rtc::Description::Type::Answer);
	sendDescription(peer, *answer);
	exchangeMediaAndCheck(ours, peer);
}
