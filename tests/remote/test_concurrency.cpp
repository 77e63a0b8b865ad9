// Video and audio arrive on two threads while remote sources come and go and the status is read.
#include "remote-fixture.hpp"

#include <thread>

namespace {

using namespace duetcast_test;

// The status thread reads the counters with no pause beyond a yield, so the reads overlap both
// decoding and the creation and destruction of decoders.
TEST(RemoteConcurrency, DeliveryWhileSourcesAreCreatedAndDestroyed)
{
	const auto video = encode_h264({}, 30);
	const auto audio = encode_opus(50);
	std::atomic<bool> running{true};
	std::atomic<uint64_t> delivered{0};

	// The handler takes its frame by value, so each call works on its own copy and the shared
	// vectors are only read. The index wraps, 29 to 0 for video, so the stream starts over until
	// running clears.
	auto deliver = [&](const std::vector<korvan::EncodedFrame> &frames, void (*handler)(korvan::EncodedFrame)) {
		for (size_t i = 0; running; i = (i + 1) % frames.size()) {
			handler(frames[i]);
			delivered++;
		}
	};
	// std::cref keeps std::thread from copying the vectors. They have to outlive both threads,
	// which the joins below ensure.
	std::thread video_thread(deliver, std::cref(video), ObsTestEnvironment::hooks().on_remote_video_frame);
	std::thread audio_thread(deliver, std::cref(audio), ObsTestEnvironment::hooks().on_remote_audio_frame);
	std::thread status_thread([&] {
		while (running) {
			const RemoteDecoderStats snapshot = stats();
			(void)snapshot;
			std::this_thread::yield();
		}
	});

	uint64_t decoded = 0;
	for (int round = 0; round < 20; round++) {
		OBSSourceAutoRelease older = create_remote_source("older");
		OBSSourceAutoRelease newer = create_remote_source("newer");
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
		destroy_source(older);
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
		// Read while newer still exists; it is released at the end of the round.
		decoded += stats().video_frames + stats().audio_frames;
	}
	OBSSourceAutoRelease last = create_remote_source("last");
	// Delivery is still running here, so frames also arrive with no source left. The wait inside
	// covers the newer sources too, whose release at the end of each round waited for nothing.
	destroy_source(last);
	running = false;
	video_thread.join();
	audio_thread.join();
	status_thread.join();

	EXPECT_FALSE(stats().has_active_decoder);
	EXPECT_GT(delivered, 0u);
	EXPECT_GT(decoded, 0u);
}

} // namespace
