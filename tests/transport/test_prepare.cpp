// Preparing the library ahead of the first link: it overlaps the first connections of the process
// and is waited for by a transport destroyed while it runs. Its own program, so that the
// preparation really is the process's first.
#include "transport-test-support.hpp"

#include <gtest/gtest.h>

namespace korvan {
namespace {

using namespace test;

TEST(PrepareTest, FirstLinkOverlapsThePreparationAndATransportGoneMeanwhileWaitsForIt)
{
	{
		// Destroyed at once: its destructor waits for the preparation it started.
		PeerTransport gone;
		gone.prepare();
	}

	LinkedPair pair;
	pair.a.prepare();
	pair.b.prepare();
	pair.start_and_offer();
	// Harmless while started and repeated.
	pair.a.prepare();
	ASSERT_TRUE(pair.wait_connected());
	ASSERT_TRUE(pair.wait_tracks_open());

	Recorder<size_t> received;
	pair.b.set_video_frame_handler([&](EncodedFrame f) { received.add(f.data.size()); });
	const std::vector<std::byte> video = make_h264_access_unit(1800, 3);
	ASSERT_TRUE(pair.a.send_video_frame(video.data(), video.size(), 0.0, true));
	EXPECT_TRUE(received.wait_count(1));

	pair.a.stop();
	pair.a.prepare();
	EXPECT_NO_THROW(pair.a.start());
}

} // namespace
} // namespace korvan
