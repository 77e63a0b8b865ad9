// Two transports whose descriptions and candidates are passed by hand send each other media.
#include "transport-test-support.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace korvan {
namespace {

using namespace test;

constexpr double two_to_32 = 4294967296.0;

struct Sent {
	std::vector<std::byte> data;
	double timestamp;
};

// Received times are the RTP timestamp over the clock rate, starting at the sender's random
// offset; the step from the first frame must match the sent media times to the tick.
void expect_times(const std::vector<EncodedFrame> &received, const std::vector<Sent> &sent, double clock_rate)
{
	ASSERT_EQ(received.size(), sent.size());
	for (size_t i = 0; i < received.size(); i++) {
		const double ticks = received[i].timestamp * clock_rate;
		EXPECT_NEAR(ticks, std::round(ticks), 1e-3) << "not a whole RTP tick";
		EXPECT_LT(received[i].timestamp, two_to_32 / clock_rate);
		const double step = std::fmod(
			std::round(ticks) - std::round(received[0].timestamp * clock_rate) + two_to_32, two_to_32);
		EXPECT_EQ(step,
			  std::round(sent[i].timestamp * clock_rate) - std::round(sent[0].timestamp * clock_rate));
	}
}

class MediaTest : public ::testing::Test {
protected:
	struct Side {
		Recorder<EncodedFrame> video;
		Recorder<EncodedFrame> audio;
		std::vector<Sent> sent_video;
		std::vector<Sent> sent_audio;
	};

	void SetUp() override
	{
		for (auto [transport, side] : {std::pair{&pair.a, &a}, std::pair{&pair.b, &b}}) {
			transport->set_video_frame_handler([side](EncodedFrame f) { side->video.add(std::move(f)); });
			transport->set_audio_frame_handler([side](EncodedFrame f) { side->audio.add(std::move(f)); });
		}
	}

	// Video of a and b differs in size, so the first-frame lines tell the receivers apart.
	static void send_media(PeerTransport &from, Side &side, size_t first_slice, uint8_t seed)
	{
		for (int i = 0; i < 10; i++) {
			// Frame 3 is larger than one packet and leaves as fragments.
			const size_t slice = i == 3 ? 4000 : first_slice + i;
			Sent video{make_h264_access_unit(slice, uint8_t(seed + i)), 100.0 + i / 30.0};
			ASSERT_TRUE(
				from.send_video_frame(video.data.data(), video.data.size(), video.timestamp, i == 0));
			side.sent_video.push_back(std::move(video));
			Sent audio{make_payload(60 + i, uint8_t(seed + 100 + i)), 100.0 + i * 0.02};
			ASSERT_TRUE(from.send_audio_frame(audio.data.data(), audio.data.size(), audio.timestamp));
			side.sent_audio.push_back(std::move(audio));
		}
	}

	static void expect_received(const Side &receiver, const Side &sender)
	{
		ASSERT_TRUE(receiver.video.wait_count(sender.sent_video.size()));
		ASSERT_TRUE(receiver.audio.wait_count(sender.sent_audio.size()));
		const std::vector<EncodedFrame> video = receiver.video.snapshot();
		const std::vector<EncodedFrame> audio = receiver.audio.snapshot();
		ASSERT_EQ(video.size(), sender.sent_video.size());
		for (size_t i = 0; i < video.size(); i++) {
			EXPECT_EQ(video[i].data, with_long_start_codes(sender.sent_video[i].data))
				<< "video frame " << i;
			EXPECT_FALSE(video[i].keyframe);
		}
		for (size_t i = 0; i < audio.size(); i++) {
			EXPECT_EQ(audio[i].data, sender.sent_audio[i].data) << "audio frame " << i;
			EXPECT_FALSE(audio[i].keyframe);
		}
		expect_times(video, sender.sent_video, 90000);
		expect_times(audio, sender.sent_audio, 48000);
	}

	static uint64_t received_bytes(const Side &receiver)
	{
		uint64_t total = 0;
		for (const EncodedFrame &f : receiver.video.snapshot())
			total += f.data.size();
		for (const EncodedFrame &f : receiver.audio.snapshot())
			total += f.data.size();
		return total;
	}

	bool connect(size_t round)
	{
		pair.start_and_offer();
		auto connected = [round](const std::vector<std::string> &states) {
			return size_t(std::count(states.begin(), states.end(), "connected")) >= round;
		};
		return pair.a_states.wait(connected) && pair.b_states.wait(connected) && pair.wait_tracks_open();
	}

	// Declared before the pair: the pair's handlers write into them until it is stopped.
	Side a;
	Side b;
	LinkedPair pair;
};

std::string first_line(const char *kind, size_t size)
{
	return std::string("[Korvan Duetcast] first remote ") + kind + " frame received on negotiated track (" +
	       std::to_string(size) + " bytes)";
}

TEST_F(MediaTest, FramesReachTheHandlersBothWays)
{
	LogCapture log;
	ASSERT_TRUE(connect(1));
	send_media(pair.a, a, 100, 1);
	send_media(pair.b, b, 200, 2);
	expect_received(b, a);
	expect_received(a, b);

	EXPECT_EQ(pair.b.snapshot_stats().bytes_received, received_bytes(b));
	EXPECT_EQ(pair.a.snapshot_stats().bytes_received, received_bytes(a));

	// One first-frame line per kind and receiver, with the size of that first frame.
	const size_t first_at_b = with_long_start_codes(a.sent_video[0].data).size();
	const size_t first_at_a = with_long_start_codes(b.sent_video[0].data).size();
	EXPECT_EQ(log.count(first_line("video", first_at_b)), 1u);
	EXPECT_EQ(log.count(first_line("video", first_at_a)), 1u);
	EXPECT_EQ(log.count(first_line("audio", a.sent_audio[0].data.size())), 2u);
	EXPECT_EQ(log.count_prefix("[Korvan Duetcast] first remote"), 4u);
	EXPECT_EQ(log.count_prefix("[Korvan Duetcast] incoming"), 0u);
	EXPECT_EQ(log.count("[Korvan Duetcast] outgoing video track open"), 2u);
	EXPECT_EQ(log.count("[Korvan Duetcast] outgoing audio track open"), 2u);
}

TEST_F(MediaTest, EveryStartedPeriodLogsItsFirstFramesAgain)
{
	LogCapture log;
	for (size_t round = 1; round <= 2; round++) {
		SCOPED_TRACE(round);
		ASSERT_TRUE(connect(round));
		b.video.clear();
		b.audio.clear();
		a.sent_video.clear();
		a.sent_audio.clear();
		send_media(pair.a, a, 100, 1);
		expect_received(b, a);
		EXPECT_EQ(log.count_prefix("[Korvan Duetcast] first remote video"), round);
		EXPECT_EQ(log.count_prefix("[Korvan Duetcast] first remote audio"), round);
		EXPECT_EQ(pair.b.snapshot_stats().bytes_received, received_bytes(b));
		pair.a.stop();
		pair.b.stop();
		EXPECT_EQ(pair.b.snapshot_stats().bytes_received, 0u);
	}
}

// Sits at the wire end of a receiving chain and notes every RTP packet that arrives.
class RtpSpy : public rtc::MediaHandler {
public:
	struct Packet {
		uint16_t sequence;
		uint32_t timestamp;
		bool marker;
	};
	void incoming(rtc::message_vector &messages, const rtc::message_callback &) override
	{
		for (const rtc::message_ptr &m : messages) {
			const auto *b = reinterpret_cast<const uint8_t *>(m->data());
			// RTCP packet types 200-206 sit where RTP has its marker and payload type.
			if (m->size() < 12 || (b[1] >= 200 && b[1] <= 206))
				continue;
			packets.add({uint16_t(b[2] << 8 | b[3]), uint32_t(b[4]) << 24 | b[5] << 16 | b[6] << 8 | b[7],
				     (b[1] & 0x80) != 0});
		}
	}
	Recorder<Packet> packets;
};

TEST_F(MediaTest, LargeAccessUnitLeavesAsConsecutiveFragmentsOfOneTimestamp)
{
	ASSERT_TRUE(connect(1));
	auto spy = std::make_shared<RtpSpy>();
	PeerTransportTestAccess::video_track(pair.b)->chainMediaHandler(spy);

	const std::vector<std::byte> large = make_h264_access_unit(5000, 9);
	ASSERT_TRUE(pair.a.send_video_frame(large.data(), large.size(), 2.0, true));
	ASSERT_TRUE(b.video.wait_count(1));
	EXPECT_EQ(b.video.snapshot()[0].data, with_long_start_codes(large));

	// The delimiter goes alone; the 5001-byte slice needs at least five fragments of 1220 bytes.
	const std::vector<RtpSpy::Packet> packets = spy->packets.snapshot();
	ASSERT_GE(packets.size(), 6u);
	for (size_t i = 0; i < packets.size(); i++) {
		EXPECT_EQ(packets[i].timestamp, packets[0].timestamp);
		EXPECT_EQ(uint16_t(packets[i].sequence - packets[0].sequence), i);
		EXPECT_EQ(packets[i].marker, i + 1 == packets.size());
	}
}

TEST_F(MediaTest, FramesBeforeHandlersAreCountedAndDropped)
{
	pair.b.set_video_frame_handler({});
	pair.b.set_audio_frame_handler({});
	ASSERT_TRUE(connect(1));
	send_media(pair.a, a, 100, 1);
	uint64_t expected = 0;
	for (const Sent &s : a.sent_video)
		expected += with_long_start_codes(s.data).size();
	for (const Sent &s : a.sent_audio)
		expected += s.data.size();
	const auto deadline = std::chrono::steady_clock::now() + wait_limit;
	while (pair.b.snapshot_stats().bytes_received < expected && std::chrono::steady_clock::now() < deadline)
		std::this_thread::sleep_for(5ms);
	EXPECT_EQ(pair.b.snapshot_stats().bytes_received, expected);
	EXPECT_EQ(b.video.size() + b.audio.size(), 0u);
}

} // namespace
} // namespace korvan
