// Two full handler chains back to back over an in-memory link that drops a chosen share of the
// RTP packets it carries (first sends and resends alike). The receiver's NACKs bring the lost
// packets back; the test prints how many frames arrived whole and how many packets were recovered.
#include "mediatesthelpers.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <iostream>
#include <thread>

using namespace mediatest;

namespace {

struct Peer {
	std::shared_ptr<rtc::RtpPacketizationConfig> config;
	std::shared_ptr<rtc::MediaHandler> chain;
	rtc::message_vector frames;
};

// The chain a sending and receiving video track carries.
Peer makePeer(uint32_t ssrc)
{
	Peer peer;
	peer.config = std::make_shared<rtc::RtpPacketizationConfig>(ssrc, "video", 102, 90000);
	peer.chain = std::make_shared<rtc::H264RtpPacketizer>(rtc::NalUnit::Separator::StartSequence, peer.config);
	peer.chain->addToChain(std::make_shared<rtc::RtcpSrReporter>(peer.config));
	peer.chain->addToChain(std::make_shared<rtc::RtcpNackResponder>(512));
	peer.chain->addToChain(std::make_shared<rtc::H264RtpDepacketizer>());
	peer.chain->addToChain(std::make_shared<rtc::RtcpReceivingSession>());
	return peer;
}

class LossyLink {
public:
	LossyLink(double lossShare, unsigned seed) : mLoss(lossShare), mRandom(seed) {}

	// False when the packet was dropped.
	bool send(Peer *to, rtc::message_ptr packet)
	{
		if (!rtc::IsRtcp(*packet)) {
			++rtpCarried;
			if (std::uniform_real_distribution<double>(0, 1)(mRandom) < mLoss) {
				++rtpDropped;
				return false;
			}
		}
		mQueue.emplace_back(to, std::make_shared<rtc::Message>(*packet));
		return true;
	}

	void pump(Peer &a, Peer &b)
	{
		while (!mQueue.empty()) {
			auto [to, packet] = mQueue.front();
			mQueue.pop_front();
			Peer *other = to == &a ? &b : &a;
			rtc::message_vector messages{packet};
			to->chain->incomingChain(messages, [&](rtc::message_ptr p) { send(other, p); });
			for (auto &message : messages)
				if (message->frameInfo)
					to->frames.push_back(message);
		}
	}

	uint64_t rtpCarried = 0;
	uint64_t rtpDropped = 0;

private:
	const double mLoss;
	std::mt19937 mRandom;
	std::deque<std::pair<Peer *, rtc::message_ptr>> mQueue;
};

class LossRecovery : public testing::TestWithParam<double> {};

TEST_P(LossRecovery, NackResendsRestoreFrames)
{
	const double lossShare = GetParam();
	constexpr int FrameCount = 60;
	Peer sender = makePeer(1111), receiver = makePeer(2222);
	LossyLink link(lossShare, 99);
	std::mt19937 random(5);

	std::map<uint32_t, binary> expected;
	uint64_t firstSends = 0;
	int framesHit = 0;
	for (int f = 0; f < FrameCount + 4; ++f) {
		// A key frame of 60 kB now and then, 8 kB otherwise; the last four only flush the receiver.
		const size_t size = f >= FrameCount ? 100 : (f % 30 == 0 ? 60000 : 8000);
		const std::vector<binary> nals{makeNal(f % 30 == 0 ? 0x65 : 0x41, size, random)};
		const double seconds = f / 30.0;
		auto packets = sendFrame(*sender.chain, joinNals(nals, {4}), seconds);
		if (f < FrameCount)
			expected[sender.config->startTimestamp + sender.config->secondsToTimestamp(seconds)] =
				withLongStartCodes(nals);
		bool hit = false;
		for (auto &packet : packets) {
			firstSends += !rtc::IsRtcp(*packet);
			hit |= !link.send(&receiver, packet);
		}
		framesHit += hit && f < FrameCount;
		link.pump(sender, receiver);
		std::this_thread::sleep_for(std::chrono::milliseconds(33));
	}

	int whole = 0;
	for (const auto &frame : receiver.frames) {
		auto it = expected.find(frame->frameInfo->timestamp);
		whole += it != expected.end() && it->second == static_cast<binary &>(*frame);
	}
	const uint64_t resends = link.rtpCarried - firstSends;
	std::cout << "[ loss     ] share " << lossShare << ": " << link.rtpDropped << " of " << link.rtpCarried
		  << " RTP packets dropped, " << resends << " resent; " << framesHit << " frames hit by loss, " << whole
		  << " of " << FrameCount << " frames whole" << std::endl;
	RecordProperty("frames_whole", whole);
	RecordProperty("frames_hit", framesHit);
	RecordProperty("rtp_dropped", int(link.rtpDropped));
	RecordProperty("rtp_resent", int(resends));

	if (lossShare == 0)
		EXPECT_EQ(resends, 0u);
	else
		EXPECT_GT(resends, 0u);
	// A packet is lost for good only if it and all its resends are dropped.
	EXPECT_GE(whole, FrameCount - 2);
}

INSTANTIATE_TEST_SUITE_P(Shares, LossRecovery, testing::Values(0.0, 0.02, 0.05, 0.1, 0.2));

} // namespace
