// Sends from two threads while the transport is stopped and started, statistics from a third.
#include "transport-test-support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>

namespace korvan {
namespace {

using namespace test;

TEST(ConcurrencyTest, SendsStatisticsStopAndStartOverlap)
{
	Recorder<size_t> received;
	LinkedPair pair;
	pair.b.set_video_frame_handler([&](EncodedFrame f) { received.add(f.data.size()); });
	pair.b.set_audio_frame_handler([&](EncodedFrame f) { received.add(f.data.size()); });
	pair.start_and_offer();
	ASSERT_TRUE(pair.wait_connected());
	ASSERT_TRUE(pair.wait_tracks_open());

	std::atomic<bool> done{false};
	std::atomic<uint64_t> accepted{0};
	std::atomic<uint64_t> snapshots{0};
	const std::vector<std::byte> video = make_h264_access_unit(2500, 7);
	const std::vector<std::byte> audio = make_payload(120, 9);

	std::thread video_sender([&] {
		for (int i = 0; !done; i++) {
			accepted += pair.a.send_video_frame(video.data(), video.size(), i / 30.0, i % 30 == 0);
			std::this_thread::sleep_for(1ms);
		}
	});
	std::thread audio_sender([&] {
		for (int i = 0; !done; i++) {
			accepted += pair.a.send_audio_frame(audio.data(), audio.size(), i * 0.02);
			std::this_thread::sleep_for(1ms);
		}
	});
	std::thread reader([&] {
		while (!done) {
			pair.a.snapshot_stats();
			pair.b.snapshot_stats();
			pair.a.is_connected();
			snapshots++;
		}
	});

	// Let media flow; replace the receiver's handler while frames are being delivered, then stop
	// the receiver in the middle of a delivery and cycle the sender under the senders' feet.
	EXPECT_TRUE(received.wait_count(20));
	for (int i = 0; i < 50; i++) {
		pair.b.set_video_frame_handler([&](EncodedFrame f) { received.add(f.data.size()); });
		std::this_thread::sleep_for(1ms);
	}
	pair.b.stop();
	for (int cycle = 0; cycle < 20; cycle++) {
		pair.a.stop();
		pair.a.start();
		// Nothing is open on the new connection: a send that raced the stop does not count here.
		EXPECT_EQ(pair.a.snapshot_stats().bytes_sent, 0u) << "cycle " << cycle;
		std::this_thread::sleep_for(2ms);
	}
	pair.a.stop();
	done = true;
	video_sender.join();
	audio_sender.join();
	reader.join();

	EXPECT_GT(accepted.load(), 0u);
	EXPECT_GT(snapshots.load(), 0u);
	const TransportStats stopped = pair.a.snapshot_stats();
	EXPECT_EQ(stopped.bytes_sent, 0u);
	EXPECT_FALSE(stopped.video_track_open);
}

// A frame handler may call back into the transport, also while stop detaches the track it runs on.
TEST(ConcurrencyTest, StopWhileAFrameHandlerCallsBackIntoTheTransport)
{
	std::promise<void> entered;
	std::atomic<bool> first{true};
	LinkedPair pair;
	pair.b.set_video_frame_handler([&](EncodedFrame) {
		if (!first.exchange(false))
			return;
		entered.set_value();
		// Let stop begin, then ask the transport something.
		std::this_thread::sleep_for(100ms);
		pair.b.snapshot_stats();
	});
	pair.start_and_offer();
	ASSERT_TRUE(pair.wait_connected());
	ASSERT_TRUE(pair.wait_tracks_open());
	const std::vector<std::byte> video = make_h264_access_unit(300, 5);
	ASSERT_TRUE(pair.a.send_video_frame(video.data(), video.size(), 0.0, true));
	ASSERT_EQ(entered.get_future().wait_for(wait_limit), std::future_status::ready);

	std::promise<void> stopped;
	std::thread stopper([&] {
		pair.b.stop();
		stopped.set_value();
	});
	if (stopped.get_future().wait_for(wait_limit) != std::future_status::ready) {
		ADD_FAILURE() << "stop and the frame handler wait for each other";
		std::_Exit(1); // a deadlocked thread cannot be joined
	}
	stopper.join();
}

} // namespace
} // namespace korvan
