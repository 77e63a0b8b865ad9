// The H.264 depacketizer under loss, reordering, duplicates and damaged payloads: frames that
// were not hit come out exactly, a hit frame keeps at most its whole NAL units, nothing crashes.
#include "mediatesthelpers.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <map>

using namespace mediatest;

namespace {

constexpr int FrameCount = 10;

struct Stream {
	std::vector<std::vector<binary>> nals;    // per frame
	std::vector<rtc::message_vector> packets; // per frame
	std::map<uint32_t, int> frameOfTimestamp;
};

// Each frame: a small NAL unit, then a 3000-byte one in three FU-A fragments (4 packets).
Stream makeStream()
{
	Stream stream;
	std::mt19937 random(11);
	auto config = std::make_shared<rtc::RtpPacketizationConfig>(5, "v", 102, 90000);
	rtc::H264RtpPacketizer packetizer(rtc::NalUnit::Separator::StartSequence, config);
	for (int f = 0; f < FrameCount; ++f) {
		std::vector<binary> nals{makeNal(0x06, 30, random), makeNal(0x65, 3000, random)};
		auto packets = sendFrame(packetizer, joinNals(nals, {4}), f / 30.0);
		stream.frameOfTimestamp[rtc::RtpHeader::Parse(*packets[0])->timestamp] = f;
		stream.nals.push_back(nals);
		stream.packets.push_back(packets);
	}
	return stream;
}

rtc::message_ptr copyOf(const rtc::message_ptr &packet)
{
	return std::make_shared<rtc::Message>(*packet);
}

struct DamageCase {
	const char *name;
	// Builds the packet sequence the receiver sees from the per-frame packets.
	std::function<rtc::message_vector(const Stream &)> damage;
	// Damaged frames and the whole NAL units each still delivers (indices into its NAL units).
	std::map<int, std::vector<size_t>> damaged;
};

rtc::message_vector flatten(const Stream &stream)
{
	rtc::message_vector all;
	for (const auto &frame : stream.packets)
		for (const auto &packet : frame)
			all.push_back(copyOf(packet));
	return all;
}

rtc::message_vector without(const Stream &stream, int frame, size_t index)
{
	auto all = flatten(stream);
	all.erase(all.begin() + frame * 4 + index);
	return all;
}

class H264Damage : public testing::TestWithParam<DamageCase> {};

// The packets as a live stream brings them: a frame's worth every 20 ms, so that a gap waits as it
// would (its age counts only while packets keep coming) and is given up behind a loss.
rtc::message_vector receiveLive(rtc::MediaHandler &depacketizer, const rtc::message_vector &packets)
{
	rtc::message_vector frames;
	for (size_t i = 0; i < packets.size(); i += 4) {
		if (i > 0)
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
		const rtc::message_vector chunk(packets.begin() + i, packets.begin() + std::min(i + 4, packets.size()));
		for (auto &frame : receivePackets(depacketizer, chunk))
			frames.push_back(std::move(frame));
	}
	return frames;
}

TEST_P(H264Damage, OnlyTheDamagedFrameSuffers)
{
	const auto stream = makeStream();
	rtc::H264RtpDepacketizer depacketizer;
	auto frames = receiveLive(depacketizer, GetParam().damage(stream));

	std::map<int, int> seen;
	for (const auto &frame : frames) {
		const auto it = stream.frameOfTimestamp.find(frame->frameInfo->timestamp);
		ASSERT_NE(it, stream.frameOfTimestamp.end());
		const int f = it->second;
		EXPECT_EQ(++seen[f], 1) << "frame " << f << " delivered twice";
		const auto damaged = GetParam().damaged.find(f);
		if (damaged == GetParam().damaged.end()) {
			EXPECT_EQ(static_cast<binary &>(*frame), withLongStartCodes(stream.nals[f])) << "frame " << f;
		} else {
			std::vector<binary> surviving;
			for (size_t n : damaged->second)
				surviving.push_back(stream.nals[f][n]);
			EXPECT_EQ(static_cast<binary &>(*frame), withLongStartCodes(surviving)) << "frame " << f;
		}
	}
	for (int f = 0; f < FrameCount; ++f) {
		const auto damaged = GetParam().damaged.find(f);
		if (damaged == GetParam().damaged.end() || !damaged->second.empty())
			EXPECT_EQ(seen[f], 1) << "frame " << f << " missing";
	}
}

INSTANTIATE_TEST_SUITE_P(
	Cases, H264Damage,
	testing::Values(DamageCase{"Intact", [](const Stream &s) { return flatten(s); }, {}},
			DamageCase{"LostSmallUnit", [](const Stream &s) { return without(s, 2, 0); }, {{2, {1}}}},
			DamageCase{"LostFirstFragment", [](const Stream &s) { return without(s, 2, 1); }, {{2, {0}}}},
			DamageCase{"LostMiddleFragment", [](const Stream &s) { return without(s, 2, 2); }, {{2, {0}}}},
			DamageCase{"LostMarkedPacket", [](const Stream &s) { return without(s, 2, 3); }, {{2, {0}}}},
			DamageCase{"LostWholeFrame",
				   [](const Stream &s) {
					   auto all = flatten(s);
					   all.erase(all.begin() + 8, all.begin() + 12);
					   return all;
				   },
				   {{2, {}}}},
			DamageCase{"LostAcrossFrames",
				   [](const Stream &s) {
					   auto all = flatten(s);
					   all.erase(all.begin() + 11, all.begin() + 13); // end of 2, start of 3
					   return all;
				   },
				   {{2, {0}}, {3, {1}}}},
			DamageCase{"Reordered",
				   [](const Stream &s) {
					   auto all = flatten(s);
					   std::swap(all[9], all[10]);
					   std::swap(all[11], all[12]); // across a frame boundary
					   std::swap(all[20], all[27]);
					   return all;
				   },
				   {}},
			DamageCase{"Duplicated",
				   [](const Stream &s) {
					   auto all = flatten(s);
					   all.insert(all.begin() + 10, copyOf(all[9]));
					   all.insert(all.begin() + 20, copyOf(all[3]));
					   all.push_back(copyOf(all[0]));
					   return all;
				   },
				   {}},
			DamageCase{"TruncatedFragmentHeader",
				   [](const Stream &s) {
					   auto all = flatten(s);
					   all[10]->resize(13); // FU indicator only
					   return all;
				   },
				   {{2, {0}}}},
			DamageCase{"TruncatedToHeader",
				   [](const Stream &s) {
					   auto all = flatten(s);
					   all[8]->resize(12); // empty payload
					   all[9]->resize(5);  // not even an RTP header
					   return all;
				   },
				   {{2, {}}}},
			DamageCase{"StrayPacketFromLongAgo",
				   [](const Stream &s) {
					   auto all = flatten(s);
					   auto stray = copyOf(all[0]);
					   const auto seq = uint16_t(rtc::RtpHeader::Parse(*stray)->seqNumber - 5000);
					   (*stray)[2] = std::byte(seq >> 8);
					   (*stray)[3] = std::byte(seq & 0xFF);
					   all.insert(all.begin() + 10, stray);
					   return all;
				   },
				   {}},
			DamageCase{"NoiseBetweenPackets",
				   [](const Stream &s) {
					   auto all = flatten(s);
					   std::mt19937 random(5);
					   all.insert(all.begin() + 5, rtc::make_message(makeNal(0x40, 40, random)));
					   all.insert(all.begin() + 6, rtc::make_message(size_t(0))); // not RTP v2
					   return all;
				   },
				   {}}),
	[](const auto &info) { return std::string(info.param.name); });

// A truncated fragment shortens its NAL unit; the frame may carry it, later frames are exact.
TEST(H264DamageFragment, TruncatedMiddleFragmentStaysInItsFrame)
{
	const auto stream = makeStream();
	auto all = flatten(stream);
	all[10]->resize(all[10]->size() - 100);
	rtc::H264RtpDepacketizer depacketizer;
	auto frames = receivePackets(depacketizer, all);
	ASSERT_EQ(frames.size(), size_t(FrameCount));
	EXPECT_NE(static_cast<binary &>(*frames[2]), withLongStartCodes(stream.nals[2]));
	for (int f = 3; f < FrameCount; ++f)
		EXPECT_EQ(static_cast<binary &>(*frames[f]), withLongStartCodes(stream.nals[f]));
}

binary rtpPacket(uint16_t seq, uint32_t timestamp, bool marker, const binary &payload)
{
	binary packet(12);
	rtc::RtpHeader header;
	header.seqNumber = seq;
	header.timestamp = timestamp;
	header.marker = marker;
	header.payloadType = 102;
	header.ssrc = 9;
	header.writeTo(packet.data());
	packet.insert(packet.end(), payload.begin(), payload.end());
	return packet;
}

TEST(H264StapA, AggregatedUnitsComeOutSeparately)
{
	std::mt19937 random(1);
	const auto sps = makeNal(0x67, 12, random), pps = makeNal(0x68, 4, random), idr = makeNal(0x65, 300, random);
	binary stap{std::byte(0x78)};
	for (const auto *nal : {&sps, &pps, &idr}) {
		stap.push_back(std::byte(nal->size() >> 8));
		stap.push_back(std::byte(nal->size() & 0xFF));
		stap.insert(stap.end(), nal->begin(), nal->end());
	}
	binary broken = stap;
	broken[1 + 2 + sps.size() + 2 + pps.size()] = std::byte(0xFF); // idr's length runs past the end

	rtc::H264RtpDepacketizer depacketizer;
	auto frames = receivePackets(depacketizer, {rtc::make_message(rtpPacket(100, 9000, true, stap)),
						    rtc::make_message(rtpPacket(101, 12000, true, broken))});
	ASSERT_EQ(frames.size(), 2u);
	EXPECT_EQ(static_cast<binary &>(*frames[0]), withLongStartCodes({sps, pps, idr}));
	EXPECT_EQ(static_cast<binary &>(*frames[1]), withLongStartCodes({sps, pps}));
	EXPECT_EQ(frames[1]->frameInfo->timestamp, 12000u);
}

TEST(H264Depacketizer, SeparatorChoosesOutputForm)
{
	std::mt19937 random(2);
	const auto nal = makeNal(0x41, 10, random);
	const std::pair<rtc::NalUnit::Separator, int> cases[] = {
		{rtc::NalUnit::Separator::StartSequence, 4},
		{rtc::NalUnit::Separator::LongStartSequence, 4},
		{rtc::NalUnit::Separator::ShortStartSequence, 3},
		{rtc::NalUnit::Separator::Length, 0},
	};
	for (const auto &[separator, code] : cases) {
		rtc::H264RtpDepacketizer depacketizer(separator);
		auto frames = receivePackets(depacketizer, {rtc::make_message(rtpPacket(1, 1, true, nal))});
		ASSERT_EQ(frames.size(), 1u);
		EXPECT_EQ(static_cast<binary &>(*frames[0]), joinNals({nal}, {code}));
	}
}

TEST(H264Depacketizer, RtcpPassesThrough)
{
	rtc::H264RtpDepacketizer depacketizer;
	binary rr{std::byte(0x80), std::byte(201), std::byte(0), std::byte(1),
		  std::byte(0),    std::byte(0),   std::byte(0), std::byte(1)};
	rtc::message_vector messages{rtc::make_message(binary(rr))};
	depacketizer.incomingChain(messages, nullptr);
	ASSERT_EQ(messages.size(), 1u);
	EXPECT_EQ(static_cast<binary &>(*messages[0]), rr);
	EXPECT_FALSE(messages[0]->frameInfo);
}

// Random damage of every kind at once: never a crash, never a frame that was not sent.
TEST(H264Depacketizer, RandomDamageNeverInventsFrames)
{
	const auto stream = makeStream();
	std::mt19937 random(1234);
	for (int round = 0; round < 300; ++round) {
		auto all = flatten(stream);
		rtc::message_vector damaged;
		for (auto &packet : all) {
			const int dice = int(random() % 20);
			if (dice == 0)
				continue; // lost
			if (dice == 1)
				packet->resize(random() % (packet->size() + 1));
			if (dice == 2 && packet->size() > 12)
				(*packet)[12 + random() % (packet->size() - 12)] = std::byte(random());
			if (dice == 3 && !damaged.empty())
				std::swap(packet, damaged[random() % damaged.size()]);
			damaged.push_back(packet);
			if (dice == 4)
				damaged.push_back(copyOf(packet));
		}
		rtc::H264RtpDepacketizer depacketizer;
		std::map<uint32_t, int> count;
		for (const auto &frame : receivePackets(depacketizer, damaged)) {
			EXPECT_LE(++count[frame->frameInfo->timestamp], 1);
		}
		EXPECT_LE(count.size(), size_t(FrameCount) + 4); // damaged timestamps may name extra frames
	}
}

TEST(H264Depacketizer, SequenceNumbersWrapAround)
{
	std::mt19937 random(8);
	auto config = std::make_shared<rtc::RtpPacketizationConfig>(3, "v", 102, 90000);
	config->sequenceNumber = 65530;
	rtc::H264RtpPacketizer packetizer(rtc::NalUnit::Separator::StartSequence, config);
	rtc::H264RtpDepacketizer depacketizer;
	std::vector<binary> nals{makeNal(0x65, 5000, random)};
	auto first = sendFrame(packetizer, joinNals(nals, {4}), 0);
	auto second = sendFrame(packetizer, joinNals(nals, {4}), 0.1);
	rtc::message_vector all(first.begin(), first.end());
	all.insert(all.end(), second.begin(), second.end());
	std::swap(all[4], all[6]); // 65534 and 0 change places
	auto frames = receivePackets(depacketizer, all);
	ASSERT_EQ(frames.size(), 2u);
	EXPECT_EQ(static_cast<binary &>(*frames[0]), withLongStartCodes(nals));
	EXPECT_EQ(static_cast<binary &>(*frames[1]), withLongStartCodes(nals));
}

// A packet held up on the way while the reader did not run (a busy machine) waits in the queue
// right behind the ones read after the pause; a sender catching up sends many small frames at
// once, and they pass a packet held up only a little. Neither is a loss.
TEST(H264Depacketizer, ALatePacketIsWaitedForAfterAPauseOrBehindABurst)
{
	const auto stream = makeStream();
	{
		rtc::H264RtpDepacketizer depacketizer;
		auto all = flatten(stream);
		const auto late = all[9]; // inside frame 2
		all.erase(all.begin() + 9);
		const rtc::message_vector before(all.begin(), all.begin() + 11), after(all.begin() + 11, all.end());
		auto frames = receivePackets(depacketizer, before);
		std::this_thread::sleep_for(std::chrono::milliseconds(300));
		for (auto &frame : receivePackets(depacketizer, after))
			frames.push_back(std::move(frame));
		EXPECT_EQ(frames.size(), 2u) << "a gap given up across a pause of the reader";
		for (auto &frame : receivePackets(depacketizer, {late}))
			frames.push_back(std::move(frame));
		ASSERT_EQ(frames.size(), size_t(FrameCount));
		for (int f = 0; f < FrameCount; ++f)
			EXPECT_EQ(static_cast<binary &>(*frames[f]), withLongStartCodes(stream.nals[f]))
				<< "frame " << f;
	}
	{
		rtc::H264RtpDepacketizer depacketizer;
		auto all = flatten(stream);
		const auto late = all[9];
		all.erase(all.begin() + 9);
		all.push_back(late); // seven whole frames pass it
		const auto frames = receivePackets(depacketizer, all);
		ASSERT_EQ(frames.size(), size_t(FrameCount));
		for (int f = 0; f < FrameCount; ++f)
			EXPECT_EQ(static_cast<binary &>(*frames[f]), withLongStartCodes(stream.nals[f]))
				<< "frame " << f;
	}
}

// A gap no packet fills is given up while later frames keep coming, the frames behind it then
// delivered in order.
TEST(H264Depacketizer, GapIsGivenUpAfterAWhile)
{
	std::mt19937 random(9);
	auto config = std::make_shared<rtc::RtpPacketizationConfig>(3, "v", 102, 90000);
	rtc::H264RtpPacketizer packetizer(rtc::NalUnit::Separator::StartSequence, config);
	rtc::H264RtpDepacketizer depacketizer;
	const auto a = makeNal(0x41, 100, random);
	auto first = sendFrame(packetizer, joinNals({a}, {4}), 0);
	sendFrame(packetizer, joinNals({a}, {4}), 0.04); // lost
	EXPECT_EQ(receivePackets(depacketizer, first).size(), 1u);
	std::vector<binary> sent;
	rtc::message_vector frames;
	const auto start = std::chrono::steady_clock::now();
	for (int f = 2; f < 30 && frames.empty(); ++f) {
		if (f > 2)
			std::this_thread::sleep_for(std::chrono::milliseconds(40));
		sent.push_back(makeNal(0x41, 100, random));
		frames = receivePackets(depacketizer, sendFrame(packetizer, joinNals({sent.back()}, {4}), f * 0.04));
	}
	EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100)) << "waited for a resend";
	ASSERT_EQ(frames.size(), sent.size());
	for (size_t f = 0; f < sent.size(); ++f)
		EXPECT_EQ(static_cast<binary &>(*frames[f]), withLongStartCodes({sent[f]}));
}

} // namespace
