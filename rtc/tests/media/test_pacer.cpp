// The pacer on a simulated clock, driven as the connection drives it: take() right after every
// packet handed in and on a 5 ms timer while packets wait.
#include "media/bytes.hpp"
#include "media/pacer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

using rtc::binary;
using rtc::impl::Pacer;

namespace {

constexpr uint32_t VideoSsrc = 0x1111, AudioSsrc = 0x2222;
constexpr int64_t Tick = 5'000;

struct Packet {
	int64_t at; // microseconds
	Pacer::Kind kind;
	uint16_t sequence;
	size_t size = 1200;
};

struct Departure {
	int64_t at;
	uint32_t ssrc;
	uint16_t sequence;
	size_t size;
};

binary rtpPacket(uint32_t ssrc, uint16_t sequence, size_t size)
{
	binary packet(std::max<size_t>(size, 12));
	packet[0] = std::byte{0x80};
	rtc::impl::writeU16(packet.data() + 2, sequence);
	rtc::impl::writeU32(packet.data() + 8, ssrc);
	return packet;
}

// `timer`: how often the owner's timer comes while packets wait (a busy machine makes it late).
std::vector<Departure> run(Pacer &pacer, std::vector<Packet> packets, int64_t until, int64_t timer = Tick)
{
	std::vector<Departure> out;
	const auto take = [&](int64_t now) {
		for (const auto &packet : pacer.take(now))
			out.push_back({now, rtc::impl::readU32(packet.data() + 8),
				       rtc::impl::readU16(packet.data() + 2), packet.size()});
	};
	std::stable_sort(packets.begin(), packets.end(), [](auto &l, auto &r) { return l.at < r.at; });
	auto next = packets.begin();
	for (int64_t now = 0; now <= until; now += 500) {
		for (; next != packets.end() && next->at <= now; ++next) {
			const uint32_t ssrc = next->kind == Pacer::Kind::Audio ? AudioSsrc : VideoSsrc;
			pacer.enqueue(rtpPacket(ssrc, next->sequence, next->size), next->kind, now);
			take(now);
		}
		if (now % timer == 0 && pacer.queuedPackets() > 0)
			take(now);
	}
	return out;
}

std::vector<Packet> frame(int64_t at, uint16_t first, int count, size_t size = 1200)
{
	std::vector<Packet> packets;
	for (int i = 0; i < count; ++i)
		packets.push_back({at, Pacer::Kind::Video, uint16_t(first + i), size});
	return packets;
}

// The most bytes that left within any `window` microseconds.
size_t largestBurst(const std::vector<Departure> &departures, int64_t window)
{
	size_t largest = 0;
	for (size_t i = 0; i < departures.size(); ++i) {
		size_t bytes = 0;
		for (size_t k = i; k < departures.size() && departures[k].at < departures[i].at + window; ++k)
			bytes += departures[k].size;
		largest = std::max(largest, bytes);
	}
	return largest;
}

TEST(Pacer, SpreadsAFrameAtAMultipleOfTheTarget)
{
	struct Case {
		const char *name;
		rtc::optional<unsigned int> target;
		int64_t idleBefore; // the target is set this long before the frame
		int packets;
		int64_t timer;
		int64_t lastLeavesFrom, lastLeavesBy; // microseconds after the frame came
	};
	// 100 packets of 1200 bytes are 960 kbit: 76.8 ms at 12.5 Mb/s, 32 ms at 30 Mb/s.
	const Case cases[] = {
		{"no estimate: the frame leaves as it came", rtc::nullopt, 0, 100, Tick, 0, 0},
		{"5 Mb/s target, 100-packet key frame", 5'000'000, 0, 100, Tick, 70'000, 85'000},
		{"12 Mb/s target, 100-packet key frame", 12'000'000, 0, 100, Tick, 25'000, 40'000},
		{"5 Mb/s target after a second with nothing to send", 5'000'000, 1'000'000, 100, Tick, 70'000, 85'000},
		{"5 Mb/s target, a 3-packet frame fits one interval", 5'000'000, 0, 3, Tick, 0, 5'000},
		{"5 Mb/s target, the timer comes every 40 ms", 5'000'000, 0, 100, 8 * Tick, 70'000, 125'000},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Pacer pacer;
		pacer.setTargetBitrate(c.target, 0);
		const auto departures =
			run(pacer, frame(c.idleBefore, 100, c.packets), c.idleBefore + 2'000'000, c.timer);
		ASSERT_EQ(departures.size(), size_t(c.packets));
		for (size_t i = 0; i < departures.size(); ++i)
			EXPECT_EQ(departures[i].sequence, 100 + i);
		const int64_t last = departures.back().at - c.idleBefore;
		std::printf("%-50s last packet left after %5.1f ms\n", c.name, double(last) / 1000);
		EXPECT_GE(last, c.lastLeavesFrom);
		EXPECT_LE(last, c.lastLeavesBy);
		if (c.target) {
			// Within any interval: that interval's budget, a few late intervals' worth at most,
			// and the one packet that may overdraw it.
			const double perInterval = 2.5 * *c.target * double(c.timer) / 8e6;
			EXPECT_LE(double(largestBurst(departures, c.timer)), 2 * perInterval + 1200);
		}
	}
}

TEST(Pacer, AudioAndRetransmissionsGoAheadOfQueuedVideo)
{
	struct Case {
		const char *name;
		std::vector<Packet> late; // arrive while a 100-packet key frame (100-199) waits
	};
	const Case cases[] = {
		{"audio", {{10'000, Pacer::Kind::Audio, 7, 200}}},
		{"a retransmission", {{10'000, Pacer::Kind::Video, 99}}},
		{"two retransmissions and audio",
		 {{10'000, Pacer::Kind::Video, 101},
		  {10'000, Pacer::Kind::Video, 98},
		  {12'000, Pacer::Kind::Audio, 7, 200}}},
		{"a newer frame", {{10'000, Pacer::Kind::Video, 200}, {10'000, Pacer::Kind::Video, 201}}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Pacer pacer;
		pacer.setTargetBitrate(5'000'000, 0);
		auto packets = frame(0, 100, 100);
		packets.insert(packets.begin(), {0, Pacer::Kind::Video, 98}); // sent before: older numbers
		packets.insert(packets.end(), c.late.begin(), c.late.end());
		const auto departures = run(pacer, packets, 1'000'000);
		ASSERT_EQ(departures.size(), packets.size());
		for (const auto &late : c.late) {
			// Its second leaving, for a number the frame used too.
			auto it = std::find_if(departures.begin(), departures.end(), [&](const Departure &d) {
				return d.sequence == late.sequence && d.at >= late.at;
			});
			ASSERT_NE(it, departures.end());
			const bool newer = late.kind == Pacer::Kind::Video && late.sequence >= 200;
			const auto frameLeft = std::count_if(it, departures.end(), [](const Departure &d) {
				return d.ssrc == VideoSsrc && d.sequence >= 100 && d.sequence < 200;
			});
			if (newer) {
				EXPECT_EQ(frameLeft, 0) << "a newer frame went ahead of the older one";
			} else {
				EXPECT_GT(frameLeft, 50) << "it waited behind the frame";
				EXPECT_LE(it->at - late.at, late.kind == Pacer::Kind::Audio ? 0 : Tick);
			}
		}
		// The frame's own packets left in order.
		std::vector<uint16_t> video;
		for (const auto &d : departures)
			if (d.ssrc == VideoSsrc && d.sequence >= 100 &&
			    std::find(video.begin(), video.end(), d.sequence) == video.end())
				video.push_back(d.sequence);
		EXPECT_TRUE(std::is_sorted(video.begin(), video.end()));
	}
}

TEST(Pacer, DropsWhatWaitedLongerThanASecond)
{
	// A sender that keeps sending 5 Mb/s into a 300 kb/s target (750 kb/s paced) for five seconds:
	// the pacer keeps its rate and lets go of what has gone stale, instead of falling further
	// behind or flushing a backlog into the path.
	Pacer pacer;
	pacer.setTargetBitrate(300'000, 0);
	std::vector<Packet> packets;
	uint16_t sequence = 0;
	for (int64_t at = 0; at < 5'000'000; at += 33'333)
		for (auto &p : frame(at, sequence, 17))
			packets.push_back(p), ++sequence;
	const auto departures = run(pacer, packets, 8'000'000);
	int64_t longestWait = 0;
	size_t bytes = 0;
	for (const auto &d : departures) {
		longestWait = std::max(longestWait, d.at - packets[d.sequence].at);
		bytes += d.size;
	}
	const double bitrate = double(bytes) * 8 / (double(departures.back().at) / 1e6);
	std::printf("5 Mb/s into a 300 kb/s target: longest wait %.0f ms, %.2f Mb/s sent, %zu of %zu dropped\n",
		    double(longestWait) / 1000, bitrate / 1e6, pacer.droppedPackets(), packets.size());
	EXPECT_LE(longestWait, 1'000'000 + Tick);
	EXPECT_LE(bitrate, 1.05 * 750'000);
	EXPECT_GE(bitrate, 0.9 * 750'000);
	EXPECT_EQ(departures.size() + pacer.droppedPackets(), packets.size());
	EXPECT_EQ(pacer.queuedPackets(), 0u);
}

TEST(Pacer, DropsTheOldestVideoPastItsBoundAndFlushesWithoutATarget)
{
	Pacer::Config config;
	config.maxPackets = 10;
	Pacer pacer(config);
	pacer.setTargetBitrate(100'000, 0);
	pacer.take(0);
	for (uint16_t seq = 0; seq < 15; ++seq)
		pacer.enqueue(rtpPacket(VideoSsrc, seq, 1200), Pacer::Kind::Video, 0);
	EXPECT_EQ(pacer.queuedPackets(), 10u);
	EXPECT_EQ(pacer.droppedPackets(), 5u);
	EXPECT_EQ(pacer.queuedBytes(), 12'000u);
	ASSERT_TRUE(pacer.nextSendMicros());

	// Pacing stops: everything held leaves with the next call, oldest kept first.
	pacer.setTargetBitrate(rtc::nullopt, 1000);
	const auto out = pacer.take(1000);
	ASSERT_EQ(out.size(), 10u);
	EXPECT_EQ(rtc::impl::readU16(out.front().data() + 2), 5);
	EXPECT_EQ(rtc::impl::readU16(out.back().data() + 2), 14);
	EXPECT_EQ(pacer.queuedBytes(), 0u);
	EXPECT_FALSE(pacer.nextSendMicros());
}

} // namespace

TEST(Pacer, BoundsRetransmissions)
{
	// 1 Mb/s target: retransmissions may take 500 kbit a second, 52 packets of 1200 bytes.
	Pacer pacer;
	pacer.setTargetBitrate(1'000'000, 0);
	for (uint16_t seq = 0; seq < 100; ++seq)
		pacer.enqueue(rtpPacket(VideoSsrc, seq, 1200), Pacer::Kind::Video, 0);
	const size_t first = pacer.take(0).size();
	// The receiver asks for everything twice before the first answers left.
	for (int round = 0; round < 2; ++round)
		for (uint16_t seq = 0; seq < 100; ++seq)
			pacer.enqueue(rtpPacket(VideoSsrc, seq, 1200), Pacer::Kind::Video, 1000);
	EXPECT_EQ(pacer.refusedRetransmissions(), 200u - 52u);
	EXPECT_EQ(run(pacer, {}, 1'050'000).size(), 100 - first + 52);
	// A second later there is room again.
	pacer.enqueue(rtpPacket(VideoSsrc, 5, 1200), Pacer::Kind::Video, 1'100'000);
	EXPECT_EQ(pacer.refusedRetransmissions(), 200u - 52u);
	EXPECT_EQ(pacer.queuedPackets(), 1u);
}
