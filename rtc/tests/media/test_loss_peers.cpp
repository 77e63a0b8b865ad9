// Loss between two real peers in one process: a test hook drops a chosen share of the RTP packets
// the connections send (first sends and resends alike). The receiver's NACKs bring them back
// through ICE and DTLS-SRTP; the test prints how many frames were hit and how many arrived whole.
#include "mediatesthelpers.hpp"

#include "core/testhooks.hpp"
#include "rtc/peerconnection.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <thread>

using namespace mediatest;
using namespace std::chrono_literals;

namespace {

bool waitUntil(const std::function<bool()> &done, std::chrono::milliseconds limit = 10s)
{
	const auto end = std::chrono::steady_clock::now() + limit;
	while (!done()) {
		if (std::chrono::steady_clock::now() > end)
			return false;
		std::this_thread::sleep_for(5ms);
	}
	return true;
}

struct Side {
	std::shared_ptr<rtc::PeerConnection> pc = std::make_shared<rtc::PeerConnection>(rtc::Configuration{});
	std::shared_ptr<rtc::Track> track;
	std::shared_ptr<rtc::RtpPacketizationConfig> config;
	std::mutex mutex;
	std::vector<std::pair<rtc::binary, uint32_t>> frames;

	explicit Side(uint32_t ssrc)
	{
		rtc::Description::Video video("video", rtc::Description::Direction::SendRecv);
		video.addH264Codec(102);
		video.addSSRC(ssrc, "video", "stream", "video");
		track = pc->addTrack(video);
		config = std::make_shared<rtc::RtpPacketizationConfig>(ssrc, "video", 102, 90000);
		auto chain = std::make_shared<rtc::H264RtpPacketizer>(rtc::NalUnit::Separator::StartSequence, config);
		chain->addToChain(std::make_shared<rtc::RtcpSrReporter>(config));
		chain->addToChain(std::make_shared<rtc::RtcpNackResponder>(512));
		track->setMediaHandler(chain);
		track->chainMediaHandler(std::make_shared<rtc::H264RtpDepacketizer>());
		track->chainMediaHandler(std::make_shared<rtc::RtcpReceivingSession>());
		track->onFrame([this](rtc::binary data, rtc::FrameInfo info) {
			std::lock_guard<std::mutex> lock(mutex);
			frames.emplace_back(std::move(data), info.timestamp);
		});
	}

	~Side()
	{
		track->resetCallbacks();
		pc->resetCallbacks();
		pc->close();
	}
};

void wire(Side &from, Side &to)
{
	from.pc->onLocalDescription([&to](rtc::Description d) { to.pc->setRemoteDescription(d); });
	from.pc->onLocalCandidate([&to](rtc::Candidate c) { to.pc->addRemoteCandidate(c); });
}

class LossBetweenPeers : public testing::TestWithParam<double> {
protected:
	void TearDown() override { rtc::impl::testing::setOutgoingRtpFilter(nullptr); }
};

TEST_P(LossBetweenPeers, NackResendsRestoreFrames)
{
	const double lossShare = GetParam();
	constexpr int FrameCount = 60;
	Side sender(1111), receiver(2222);
	wire(sender, receiver);
	wire(receiver, sender);
	sender.pc->setLocalDescription();
	ASSERT_TRUE(waitUntil([&] { return sender.track->isOpen() && receiver.track->isOpen(); }));

	std::mutex filterMutex;
	std::mt19937 dice(77);
	uint64_t carried = 0, dropped = 0;
	rtc::impl::testing::setOutgoingRtpFilter([&](const std::byte *, size_t) {
		std::lock_guard<std::mutex> lock(filterMutex);
		++carried;
		const bool keep = std::uniform_real_distribution<double>(0, 1)(dice) >= lossShare;
		dropped += !keep;
		return keep;
	});

	std::mt19937 random(5);
	std::map<uint32_t, binary> expected;
	for (int f = 0; f < FrameCount + 6; ++f) {
		// Key frame of 60 kB now and then, 8 kB otherwise; the last frames only flush the receiver.
		const size_t size = f >= FrameCount ? 100 : (f % 30 == 0 ? 60000 : 8000);
		const std::vector<binary> nals{makeNal(f % 30 == 0 ? 0x65 : 0x41, size, random)};
		const double seconds = f / 30.0;
		if (f < FrameCount)
			expected[sender.config->startTimestamp + sender.config->secondsToTimestamp(seconds)] =
				withLongStartCodes(nals);
		sender.track->sendFrame(joinNals(nals, {4}), rtc::FrameInfo(std::chrono::duration<double>(seconds)));
		std::this_thread::sleep_for(33ms);
	}
	std::this_thread::sleep_for(300ms);
	rtc::impl::testing::setOutgoingRtpFilter(nullptr);

	int whole = 0;
	{
		std::lock_guard<std::mutex> lock(receiver.mutex);
		for (const auto &[data, timestamp] : receiver.frames) {
			auto it = expected.find(timestamp);
			whole += it != expected.end() && it->second == data;
		}
	}
	std::lock_guard<std::mutex> lock(filterMutex);
	std::cout << "[ loss     ] peers, share " << lossShare << ": " << dropped << " of " << carried
		  << " RTP packets dropped; " << whole << " of " << FrameCount << " frames whole" << std::endl;
	RecordProperty("frames_whole", whole);
	RecordProperty("rtp_dropped", int(dropped));
	EXPECT_GT(dropped, 0u);
	EXPECT_GE(whole, FrameCount - 2);
	// The receiver's reports carried the loss back to the sending side.
	const auto reported = sender.pc->lossFraction();
	ASSERT_TRUE(reported) << "no receiver report about our stream";
	std::cout << "[ loss     ] the peer last reported " << *reported * 100 << " % lost" << std::endl;
	EXPECT_LE(*reported, 0.5);
}

INSTANTIATE_TEST_SUITE_P(Shares, LossBetweenPeers, testing::Values(0.02, 0.1));

} // namespace
