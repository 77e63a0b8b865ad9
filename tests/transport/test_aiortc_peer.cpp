// An aiortc peer offers its media under its own media ids ("0", "1"): the transport answers and
// receives through the tracks the library announces.
#include "childprocess.hpp"
#include "transport-test-support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <mutex>
#include <optional>
#include <unistd.h>

namespace korvan {
namespace {

using namespace test;

// Every start code in an access unit has four bytes; returns the NAL unit types in order.
std::vector<int> nal_types_with_long_start_codes(const std::vector<std::byte> &au, bool &all_long)
{
	std::vector<int> types;
	// A unit of four bytes or fewer cannot hold a long start code and a NAL header, so it fails
	// even though the loop may find nothing wrong.
	all_long = au.size() > 4;
	// The bound leaves room for the header byte after the start code. With 00 00 00 01 67 the
	// match is at i = 1, the byte before it is zero, so the code is long, and 0x67 & 0x1f gives
	// type 7.
	for (size_t i = 0; i + 3 < au.size(); i++) {
		if (au[i] == std::byte{0} && au[i + 1] == std::byte{0} && au[i + 2] == std::byte{1}) {
			// A code at index 0 has no byte before it and therefore counts as short. One short
			// code makes the result false for the whole unit.
			all_long = all_long && i > 0 && au[i - 1] == std::byte{0};
			types.push_back(int(au[i + 3]) & 0x1f);
		}
	}
	return types;
}

TEST(AiortcPeerTest, OfferWithOtherMediaIdsArrivesThroughIncomingTracks)
{
	if (access("/usr/bin/python3", X_OK) != 0)
		GTEST_SKIP() << "no /usr/bin/python3";
	// Writing to a peer process that has already exited would otherwise raise SIGPIPE and end the
	// whole test program; ignored, the write fails with an error instead.
	std::signal(SIGPIPE, SIG_IGN);
	LogCapture log;
	peertest::ChildProcess peer({"/usr/bin/python3", DUETCAST_AIORTC_PEER, "--role", "offer", "--seconds", "15",
				     "--distinct-extension-ids"});

	// Declared before the transport and so destroyed after it, because its frame handlers refer to
	// both recorders.
	Recorder<EncodedFrame> video;
	Recorder<EncodedFrame> audio;
	PeerTransport transport;
	transport.set_video_frame_handler([&](EncodedFrame f) { video.add(std::move(f)); });
	transport.set_audio_frame_handler([&](EncodedFrame f) { audio.add(std::move(f)); });
	// The handlers run on the library's threads: one line at a time.
	std::mutex to_peer;
	transport.set_local_description_handler([&](const std::string &type, const std::string &sdp) {
		std::lock_guard<std::mutex> lock(to_peer);
		peer.writeLine("SDP " + type + " " + peertest::escapeLines(sdp));
	});
	transport.set_local_candidate_handler([&](const std::string &candidate, const std::string &mid) {
		std::lock_guard<std::mutex> lock(to_peer);
		peer.writeLine("CANDIDATE " + mid + " " + candidate);
	});

	// aiortc needs a moment to import its codecs.
	const std::optional<std::string> offer = peer.waitFor("SDP offer ", 20s);
	ASSERT_TRUE(offer) << "aiortc made no offer:\n" << peer.transcript();
	const std::string sdp = peertest::unescapeLines(*offer);
	// Guards the premise of the test: the offer must really name its media "0".
	ASSERT_NE(sdp.find("a=mid:0"), std::string::npos);

	// The transport is started with its handlers already set, so the answer and candidates that
	// follow the offer have a way back to the peer.
	transport.start();
	transport.set_remote_description("offer", sdp);
	EXPECT_TRUE(log.wait_for("[Korvan Duetcast] incoming WebRTC track: video"));
	EXPECT_TRUE(log.wait_for("[Korvan Duetcast] incoming WebRTC track: audio"));
	// These two are fatal on failure because the checks below index the first frame.
	ASSERT_TRUE(video.wait_count(15)) << "frames: " << video.size();
	ASSERT_TRUE(audio.wait_count(25)) << "frames: " << audio.size();
	EXPECT_TRUE(log.wait_for("[Korvan Duetcast] incoming video track open", 1s));

	const std::vector<EncodedFrame> got_video = video.snapshot();
	bool all_long = false;
	const std::vector<int> first_types = nal_types_with_long_start_codes(got_video[0].data, all_long);
	EXPECT_TRUE(all_long);
	// Types 7 (SPS) and 5 (IDR slice) show that the first delivered frame can start a decoder on
	// its own.
	EXPECT_NE(std::find(first_types.begin(), first_types.end(), 7), first_types.end())
		<< "no SPS in the first frame";
	EXPECT_NE(std::find(first_types.begin(), first_types.end(), 5), first_types.end())
		<< "no IDR in the first frame";
	for (size_t i = 1; i < got_video.size(); i++) {
		// The helper sets all_long anew on each call, so one bad frame does not mark the frames
		// after it.
		nal_types_with_long_start_codes(got_video[i].data, all_long);
		EXPECT_TRUE(all_long) << "frame " << i;
		// aiortc steps its video clock by 3000 ticks of 90 kHz per picture.
		const double step = (got_video[i].timestamp - got_video[i - 1].timestamp) * 90000;
		// Only a positive whole number of ticks is asked for, not exactly 3000: a step of 6000
		// after a missing picture passes, while a timestamp rounded to milliseconds (33 ms is 2970
		// ticks, against 3000) would drift from the media clock unnoticed here.
		EXPECT_NEAR(step, std::round(step), 1e-3);
		EXPECT_GT(step, 0);
	}
	// An Opus frame of 20 ms is 960 samples at 48 kHz. Unlike the video check, this one accepts no
	// gap between neighbouring frames.
	const std::vector<EncodedFrame> got_audio = audio.snapshot();
	for (size_t i = 1; i < got_audio.size(); i++)
		EXPECT_NEAR((got_audio[i].timestamp - got_audio[i - 1].timestamp) * 48000, 960, 1e-3) << i;

	// The opening bracket belongs to the prefix: it keeps these counts apart from the "on
	// negotiated track" line, which must not appear at all.
	EXPECT_EQ(log.count_prefix("[Korvan Duetcast] first remote video frame received ("), 1u);
	EXPECT_EQ(log.count_prefix("[Korvan Duetcast] first remote audio frame received ("), 1u);
	EXPECT_EQ(log.count_prefix("[Korvan Duetcast] first remote video frame received on negotiated track"), 0u);
	EXPECT_GT(transport.snapshot_stats().bytes_received, 0u);
	transport.stop();
}

} // namespace
} // namespace korvan
