// The key-frame feedback link on its own, fed real RTP and RTCP packets as a track's chain would:
// when it asks the peer for a key frame, how often, and what it makes of the peer's reports and
// requests.
#include "video-feedback.hpp"

#include <gtest/gtest.h>

#include <rtc/message.hpp>

#include <chrono>
#include <thread>
#include <vector>

namespace korvan::test {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kSsrc = 0x01020304;

rtc::message_ptr bytes(std::vector<uint8_t> data)
{
	rtc::binary out;
	for (uint8_t b : data)
		out.push_back(std::byte(b));
	return rtc::make_message(std::move(out));
}

// One H.264 RTP packet carrying a NAL unit of the given type (28: the first FU-A fragment of an IDR).
rtc::message_ptr rtp(uint16_t seq, uint8_t nal, uint32_t timestamp = 1, bool marker = false)
{
	std::vector<uint8_t> p = {0x80,
				  uint8_t(102 | (marker ? 0x80 : 0)),
				  uint8_t(seq >> 8),
				  uint8_t(seq),
				  uint8_t(timestamp >> 24),
				  uint8_t(timestamp >> 16),
				  uint8_t(timestamp >> 8),
				  uint8_t(timestamp),
				  1,
				  2,
				  3,
				  4};
	if (nal == 28) {
		p.push_back(0x7c);
		p.push_back(0x85);
	} else {
		p.push_back(uint8_t(0x60 | nal));
	}
	p.push_back(0xaa);
	return bytes(p);
}

struct Fixture {
	std::shared_ptr<VideoFeedback::Counters> counters = std::make_shared<VideoFeedback::Counters>();
	int peer_asked = 0;
	std::shared_ptr<VideoFeedback> feedback = std::make_shared<VideoFeedback>(counters, [this] { peer_asked++; });
	std::vector<rtc::message_ptr> sent;

	void in(rtc::message_ptr message)
	{
		rtc::message_vector messages{std::move(message)};
		feedback->incoming(messages, [this](rtc::message_ptr m) {
			sent.push_back(m);
			return true;
		});
	}
	// Packets keep coming, one every 20 ms for the span, from seq on, each of a later frame; returns
	// the next sequence number.
	uint16_t trickle(uint16_t seq, VideoFeedback::Clock::duration span)
	{
		for (VideoFeedback::Clock::duration waited{0}; waited < span; waited += 20ms) {
			std::this_thread::sleep_for(20ms);
			in(rtp(seq, 1, 90 * 20 * seq, true));
			seq++;
		}
		return seq;
	}
	// PLIs sent, each checked to name the stream.
	int plis() const
	{
		int count = 0;
		for (const auto &m : sent) {
			EXPECT_EQ(m->size(), 12u);
			EXPECT_EQ(std::to_integer<int>((*m)[1]), 206);
			EXPECT_EQ(std::to_integer<int>((*m)[11]), 4) << "media SSRC";
			count++;
		}
		return count;
	}
};

TEST(VideoFeedback, AGapAsksForAKeyFrameOnlyWhenRetransmissionDoesNotFillIt)
{
	Fixture f;
	f.in(rtp(100, 7)); // a stream that opens with its key frame
	f.in(rtp(101, 1));
	f.in(rtp(103, 1)); // 102 missing
	f.in(rtp(102, 1)); // and retransmitted in time
	uint16_t next = f.trickle(104, VideoFeedback::gap_deadline(100ms) + 40ms);
	EXPECT_EQ(f.plis(), 0);

	f.in(rtp(next + 1, 1)); // next never comes
	next = f.trickle(next + 2, VideoFeedback::gap_deadline(100ms) + 40ms);
	EXPECT_EQ(f.plis(), 1);
	// Repeated while no key frame comes, one round trip (100 ms at least) apart.
	f.in(rtp(next++, 1));
	EXPECT_EQ(f.plis(), 1);
	std::this_thread::sleep_for(VideoFeedback::request_spacing(0ms) + 10ms);
	f.in(rtp(next++, 1));
	EXPECT_EQ(f.plis(), 2);
	// A key frame ends it.
	f.in(rtp(next++, 28));
	std::this_thread::sleep_for(VideoFeedback::request_spacing(0ms) + 10ms);
	f.in(rtp(next++, 1));
	EXPECT_EQ(f.plis(), 2);
	EXPECT_EQ(f.counters->requests_sent.load(), 2u);
}

// A packet held up a few milliseconds on the way (reordered) while this reader did not run for
// longer than a gap may stay open: the packets read after the pause have it right behind them.
// It is neither a lost packet nor a damaged frame.
TEST(VideoFeedback, AReorderedPacketReadAfterAPauseOfTheReaderIsNotALoss)
{
	Fixture f;
	f.in(rtp(1, 7, 1000));
	f.in(rtp(2, 1, 1000, true));
	f.in(rtp(4, 1, 2000)); // 3 held up on the way
	std::this_thread::sleep_for(VideoFeedback::gap_deadline(100ms) + 100ms);
	f.in(rtp(5, 1, 2000, true)); // queued while the reader paused
	EXPECT_TRUE(f.feedback->frame_damaged(2000));
	f.in(rtp(3, 1, 1000 + 1000));
	EXPECT_FALSE(f.feedback->frame_damaged(2000));
	f.trickle(6, VideoFeedback::request_spacing(0ms) + 40ms);
	EXPECT_EQ(f.plis(), 0);
}

TEST(VideoFeedback, AFrameIsDamagedWhileAPacketThatMayBeItsIsMissing)
{
	Fixture f;
	const auto damaged = [&](std::vector<uint32_t> timestamps) {
		std::vector<uint32_t> found;
		for (uint32_t t : {1000u, 2000u, 3000u, 4000u, 5000u, 6000u, 7000u})
			if (f.feedback->frame_damaged(t))
				found.push_back(t);
		EXPECT_EQ(found, timestamps);
	};
	f.in(rtp(1, 7, 1000));
	f.in(rtp(2, 1, 1000, true));
	f.in(rtp(3, 1, 2000));
	f.in(rtp(4, 1, 2000, true));
	damaged({});
	f.in(rtp(5, 1, 3000));
	f.in(rtp(7, 1, 3000, true)); // the middle of a frame lost
	damaged({3000});
	f.in(rtp(8, 1, 4000, true));
	f.in(rtp(10, 1, 5000, true)); // after a frame that ended: the next frame's start lost
	damaged({3000, 5000});
	f.in(rtp(6, 1, 3000)); // retransmitted
	damaged({5000});
	f.in(rtp(11, 1, 6000));
	f.in(rtp(13, 1, 7000, true)); // one frame's end or the next one's start: both suspect
	damaged({5000, 6000, 7000});
	f.in(rtp(9, 1, 5000));
	f.in(rtp(12, 1, 6000));
	damaged({});
}

TEST(VideoFeedback, AStreamWithoutKeyFrameOrABrokenPictureAsksAtOnce)
{
	Fixture joined_late;
	joined_late.in(rtp(5000, 1));
	EXPECT_EQ(joined_late.plis(), 1);

	Fixture broken;
	broken.feedback->picture_broken(); // before any packet: it goes out with the first
	broken.in(rtp(1, 5));
	broken.in(rtp(2, 1));
	EXPECT_EQ(broken.plis(), 1);
	broken.feedback->picture_broken();
	broken.in(rtp(3, 1));
	EXPECT_EQ(broken.plis(), 1) << "not within the spacing";
	std::this_thread::sleep_for(VideoFeedback::request_spacing(0ms) + 10ms);
	broken.in(rtp(4, 1));
	EXPECT_EQ(broken.plis(), 2) << "repeated until a key frame";
}

TEST(VideoFeedback, PeerRequestsAndReportsAreRead)
{
	Fixture f;
	// PLI, FIR, and a generic NACK that is neither.
	f.in(bytes({0x81, 206, 0, 2, 0, 0, 0, 9, 1, 2, 3, 4}));
	f.in(bytes({0x84, 206, 0, 4, 0, 0, 0, 9, 0, 0, 0, 0, 1, 2, 3, 4, 7, 0, 0, 0}));
	f.in(bytes({0x81, 205, 0, 3, 0, 0, 0, 9, 1, 2, 3, 4, 0, 5, 0, 0}));
	EXPECT_EQ(f.peer_asked, 2);
	EXPECT_EQ(f.counters->requests_received.load(), 2u);

	// Our sender report leaves; the peer's receiver report echoes it 30 ms later after holding it
	// 10 ms (655 / 65536 s).
	rtc::message_vector out{bytes(
		{0x80, 200, 0, 6, 1, 2, 3, 4, 0, 0, 0x12, 0x34, 0x56, 0x78, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})};
	f.feedback->outgoing(out, nullptr);
	std::this_thread::sleep_for(30ms);
	f.in(bytes({0x81, 201, 0, 7, 0, 0, 0, 9, 1,    2,    3,    4,    0, 0, 0,    0,
		    0,    0,   0, 0, 0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78, 0, 0, 0x02, 0x8f}));
	const double round_trip_ms = double(f.counters->round_trip_us.load()) / 1000.0;
	EXPECT_GE(round_trip_ms, 19.0);
	EXPECT_LE(round_trip_ms, 60.0);
	EXPECT_TRUE(f.sent.empty());
}

} // namespace
} // namespace korvan::test
