// Sending rules: what is dropped silently, what the library refuses, and what is counted.
#include "transport-test-support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

namespace korvan {
namespace {

using namespace test;

enum class Kind { Video, Audio };

bool send(PeerTransport &transport, Kind kind, const std::byte *data, size_t size)
{
	return kind == Kind::Video ? transport.send_video_frame(data, size, 1.0, true)
				   : transport.send_audio_frame(data, size, 1.0);
}

const std::vector<std::byte> payload = make_h264_access_unit(100, 1);

size_t failure_lines(const LogCapture &log)
{
	return log.count_prefix("[Korvan Duetcast] video frame send failed") +
	       log.count_prefix("[Korvan Duetcast] audio frame send failed");
}

TEST(SendingTest, DroppedWhileNoTrackIsOpen)
{
	for (Kind kind : {Kind::Video, Kind::Audio}) {
		SCOPED_TRACE(kind == Kind::Video ? "video" : "audio");
		PeerTransport transport;
		LogCapture log;
		EXPECT_FALSE(send(transport, kind, payload.data(), payload.size())) << "before start";
		transport.start();
		EXPECT_FALSE(send(transport, kind, payload.data(), payload.size())) << "track not open";
		transport.stop();
		EXPECT_FALSE(send(transport, kind, payload.data(), payload.size())) << "after stop";
		EXPECT_EQ(transport.snapshot_stats().bytes_sent, 0u);
		EXPECT_EQ(log.count_prefix("[Korvan Duetcast]"), 0u);
	}
}

// One link at the tail of a track's chain that refuses the next outgoing frame when armed.
class RefusingHandler : public rtc::MediaHandler {
public:
	std::atomic<bool> armed{false};
	void outgoing(rtc::message_vector &messages, const rtc::message_callback &send) override
	{
		if (armed.exchange(false))
			throw std::runtime_error("refused by the test");
	}
};

class ConnectedSendingTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		pair.start_and_offer();
		ASSERT_TRUE(pair.wait_connected());
		ASSERT_TRUE(pair.wait_tracks_open());
	}
	LinkedPair pair;
};

TEST_F(ConnectedSendingTest, NullDataAndZeroSizeAreDroppedOnOpenTracks)
{
	for (Kind kind : {Kind::Video, Kind::Audio}) {
		EXPECT_FALSE(send(pair.a, kind, nullptr, 100));
		EXPECT_FALSE(send(pair.a, kind, payload.data(), 0));
	}
	EXPECT_EQ(pair.a.snapshot_stats().bytes_sent, 0u);
}

TEST_F(ConnectedSendingTest, CountsBytesHandedToTheTracksUntilStop)
{
	const std::vector<std::byte> video = make_h264_access_unit(1000 - 9, 2);
	const std::vector<std::byte> audio = make_payload(200, 3);
	ASSERT_EQ(video.size(), 1000u);
	EXPECT_TRUE(pair.a.send_video_frame(video.data(), video.size(), 0.5, true));
	EXPECT_TRUE(pair.a.send_audio_frame(audio.data(), audio.size(), 0.5));
	const TransportStats stats = pair.a.snapshot_stats();
	EXPECT_EQ(stats.bytes_sent, 1200u);
	EXPECT_TRUE(stats.video_track_open);
	EXPECT_TRUE(stats.audio_track_open);
	pair.a.stop();
	EXPECT_EQ(pair.a.snapshot_stats().bytes_sent, 0u);
}

TEST_F(ConnectedSendingTest, RefusedFrameLogsOneWarningAndTheNextOneGoes)
{
	struct Case {
		Kind kind;
		std::shared_ptr<rtc::Track> track;
		const char *line;
	};
	const Case cases[] = {
		{Kind::Video, PeerTransportTestAccess::video_track(pair.a),
		 "[Korvan Duetcast] video frame send failed: refused by the test"},
		{Kind::Audio, PeerTransportTestAccess::audio_track(pair.a),
		 "[Korvan Duetcast] audio frame send failed: refused by the test"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.line);
		auto refusing = std::make_shared<RefusingHandler>();
		c.track->chainMediaHandler(refusing);
		LogCapture log;
		const uint64_t before = pair.a.snapshot_stats().bytes_sent;
		refusing->armed = true;
		EXPECT_FALSE(send(pair.a, c.kind, payload.data(), payload.size()));
		EXPECT_EQ(pair.a.snapshot_stats().bytes_sent, before);
		EXPECT_EQ(log.count(c.line), 1u);
		EXPECT_EQ(failure_lines(log), 1u);
		EXPECT_TRUE(send(pair.a, c.kind, payload.data(), payload.size()));
		EXPECT_EQ(pair.a.snapshot_stats().bytes_sent, before + payload.size());
		EXPECT_EQ(failure_lines(log), 1u);
	}
}

} // namespace
} // namespace korvan

namespace korvan {
namespace {

using namespace test;

// The path's estimate reaches the sending side's handler and statistics while linked, and
// neither after stop.
TEST(TargetBitrateTest, ReachesTheSenderWhileLinked)
{
	LinkedPair pair;
	Recorder<uint32_t> targets;
	pair.a.set_target_bitrate_handler([&](uint32_t bitrate) { targets.add(bitrate); });
	pair.start_and_offer();
	ASSERT_TRUE(pair.wait_tracks_open());
	EXPECT_EQ(pair.a.snapshot_stats().target_bitrate, 0u);

	// About 2 Mb/s of video for up to two seconds, over loopback that carries far more.
	const auto begun = std::chrono::steady_clock::now();
	for (int i = 0; i < 60 && targets.size() < 2; ++i) {
		const auto unit = make_h264_access_unit(8000, uint8_t(i));
		pair.a.send_video_frame(unit.data(), unit.size(), i / 30.0, i == 0);
		std::this_thread::sleep_until(begun + std::chrono::milliseconds(33 * (i + 1)));
	}
	ASSERT_TRUE(targets.wait_count(1, 2s));
	const uint32_t last = targets.snapshot().back();
	EXPECT_GT(last, 1'000'000u);
	EXPECT_LT(last, 5'000'000u);
	EXPECT_EQ(pair.a.snapshot_stats().target_bitrate, last);

	pair.a.stop();
	const size_t reported = targets.size();
	EXPECT_EQ(pair.a.snapshot_stats().target_bitrate, 0u);
	std::this_thread::sleep_for(200ms);
	EXPECT_EQ(targets.size(), reported);
}

} // namespace
} // namespace korvan
