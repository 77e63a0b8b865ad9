// Chromium (Debian's chromium driven by npm playwright-core) as the other peer, once answering
// our offer and once offering: Chromium decodes our H.264 and receives our Opus (getStats),
// its transport feedback gives our side an estimate, and its H.264 and Opus decode with FFmpeg
// here. Candidates travel inside the descriptions.
#include "childprocess.hpp"
#include "mediaendpoint.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <regex>

using namespace peertest;

namespace {

std::string here()
{
	return RTC_TEST_AREA_DIR;
}

std::unique_ptr<ChildProcess> startChromium()
{
	auto driver = std::make_unique<ChildProcess>(
		std::vector<std::string>{"/usr/bin/env", "node", here() + "/chromium_peer.js"});
	if (!driver->waitFor("READY", 60s))
		throw std::runtime_error("Chromium did not start:\n" + driver->transcript());
	return driver;
}

int field(const std::string &json, const std::string &name)
{
	std::smatch m;
	if (std::regex_search(json, m, std::regex("\"" + name + "\":(\\d+)")))
		return std::stoi(m[1]);
	return -1;
}

// Media both ways, then the counts on both sides. `exchanged` is when both descriptions were in
// place; the time from there until our tracks are open is printed for each role, so that an offer
// of ours can be compared with one of Chromium's.
void exchangeMediaAndCheck(MediaEndpoint &ours, ChildProcess &chromium, const char *role,
			   std::chrono::steady_clock::time_point exchanged)
{
	ASSERT_TRUE(ours.waitOpen(20s)) << chromium.transcript();
	std::cout << role << ": tracks open "
		  << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - exchanged)
			     .count()
		  << " ms after the descriptions were exchanged" << std::endl;
	// Chromium reports arrivals in transport feedback (both sides negotiate transport-cc): our
	// side's estimate comes from it.
	std::atomic<unsigned> target{0};
	ours.pc->onTargetBitrate([&target](unsigned int bitrate) { target = bitrate; });
	ours.sendFor(4s);
	ours.pc->onTargetBitrate(nullptr);
	std::cout << role << ": our estimate from Chromium's transport feedback " << target / 1e6 << " Mb/s"
		  << std::endl;
	EXPECT_GT(target, 0u) << "no transport feedback from Chromium";
	chromium.writeLine("STATS");
	auto result = chromium.waitFor("RESULT ", 20s);
	ASSERT_TRUE(result) << chromium.transcript();
	std::cout << "Chromium: " << *result << "; we decoded video " << ours.videoFramesDecoded() << " audio "
		  << ours.audioFramesDecoded() << std::endl;
	EXPECT_GT(field(*result, "videoDecoded"), 30) << *result;
	EXPECT_GT(field(*result, "audioPackets"), 50) << *result;
	EXPECT_EQ(field(*result, "width"), 320) << *result;
	EXPECT_NE(result->find("video/H264"), std::string::npos) << *result;
	EXPECT_GT(ours.videoFramesDecoded(), 10) << "received " << ours.videoFramesReceived();
	EXPECT_GT(ours.audioFramesDecoded(), 50) << "received " << ours.audioFramesReceived();
}

} // namespace

TEST(Chromium, AnswersOurOffer)
{
	auto chromium = startChromium();
	MediaEndpoint ours;
	ours.addOwnTracks();
	ours.pc->setLocalDescription();
	auto offer = ours.completeLocalDescription();
	ASSERT_TRUE(offer);
	chromium->writeLine("OFFER " + escapeLines(std::string(*offer)));
	auto answer = chromium->waitFor("SDP answer ", 30s);
	ASSERT_TRUE(answer) << chromium->transcript();
	const auto exchanged = std::chrono::steady_clock::now();
	ours.pc->setRemoteDescription(rtc::Description(unescapeLines(*answer), "answer"));
	exchangeMediaAndCheck(ours, *chromium, "we offered", exchanged);
}

TEST(Chromium, OffersToUs)
{
	auto chromium = startChromium();
	MediaEndpoint ours;
	ours.acceptRemoteTracks();
	chromium->writeLine("MAKE-OFFER");
	auto offer = chromium->waitFor("SDP offer ", 30s);
	ASSERT_TRUE(offer) << chromium->transcript();
	ours.pc->setRemoteDescription(rtc::Description(unescapeLines(*offer), "offer"));
	auto answer = ours.completeLocalDescription();
	ASSERT_TRUE(answer);
	const auto exchanged = std::chrono::steady_clock::now();
	chromium->writeLine("ANSWER " + escapeLines(std::string(*answer)));
	exchangeMediaAndCheck(ours, *chromium, "Chromium offered", exchanged);
}
