// When the remote decoder asks the peer for a key frame: fed real x264 units one by one as the
// transport delivers them, the picture breaking is reported once per break (the transport repeats
// the request until a key frame comes), never while the picture is whole.
#include "sender-test-support.hpp"

#include "remote/remote-receiver.hpp"
#include "support/media-generator.hpp"

#include <algorithm>
#include <vector>

namespace {

using namespace duetcast_sender_test;

const auto *environment = testing::AddGlobalTestEnvironment(new SenderObsEnvironment);

struct Case {
	const char *name;
	std::vector<int> lost;    // units never delivered
	std::vector<int> damaged; // units delivered short of some packets
	std::vector<int> asks;    // the units after which a key frame is asked for
};

TEST(RemoteDecoderKeyFrames, APictureThatBreaksAsksOncePerBreak)
{
	duetcast_test::VideoStreamOptions options;
	options.keyframe_interval = 10;
	options.moving = true;
	const auto units = duetcast_test::encode_h264(options, 30);
	ASSERT_EQ(units.size(), 30u);
	const std::vector<Case> cases = {
		{"whole stream", {}, {}, {}},
		{"lost picture", {13}, {}, {14}},
		{"two losses in one chain", {13, 16}, {}, {14}},
		{"losses in two chains", {3, 23}, {}, {4, 24}},
		{"damaged picture", {}, {7}, {7}},
		{"damaged key frame", {}, {10}, {10}},
		{"lost key frame", {10}, {}, {11}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// The newest remote source gets what the transport delivers.
		OBSSourceAutoRelease source = create_remote_source();
		std::vector<int> asks;
		for (int i = 0; i < 30; ++i) {
			if (std::find(c.lost.begin(), c.lost.end(), i) != c.lost.end())
				continue;
			korvan::EncodedFrame unit = units[size_t(i)];
			unit.damaged = std::find(c.damaged.begin(), c.damaged.end(), i) != c.damaged.end();
			if (decode_remote_video_frame(std::move(unit)))
				asks.push_back(i);
		}
		EXPECT_EQ(asks, c.asks);
	}
}

} // namespace
