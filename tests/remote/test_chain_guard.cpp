// The guard against pictures from a broken reference chain, fed real x264 streams unit by unit as
// the decoder gets them (one picture out per unit): which pictures it lets through.
#include "remote/video-chain-guard.hpp"
#include "support/media-generator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

using duetcast_test::VideoStreamOptions;

struct Case {
	const char *name;
	VideoStreamOptions options;
	// Units never delivered, those the decoder refused, and those that arrived without some of
	// their packets (decoded, but damaged).
	std::vector<int> lost;
	std::vector<int> refused;
	std::vector<int> damaged;
	int first_delivered;
	// The pictures expected held back, by unit index.
	std::function<bool(int)> held;
};

TEST(VideoChainGuard, HoldsPicturesFromALossOrErrorUntilTheNextKeyFrame)
{
	VideoStreamOptions plain;
	plain.keyframe_interval = 10;
	plain.moving = true;
	VideoStreamOptions high = plain;
	high.profile = "high";
	high.slices = 1;
	VideoStreamOptions baseline = plain;
	baseline.profile = "baseline";

	const std::vector<Case> cases = {
		{"clean stream", plain, {}, {}, {}, 0, [](int) { return false; }},
		{"lost picture", plain, {13}, {}, {}, 0, [](int i) { return i > 13 && i < 20; }},
		{"lost picture, High profile", high, {4}, {}, {}, 0, [](int i) { return i > 4 && i < 10; }},
		{"lost picture, constrained baseline", baseline, {22}, {}, {}, 0, [](int i) { return i > 22; }},
		{"two losses in one chain", plain, {11, 15}, {}, {}, 0, [](int i) { return i > 11 && i < 20; }},
		{"decoder error", plain, {}, {6}, {}, 0, [](int i) { return i >= 6 && i < 10; }},
		{"joined after the key frame", plain, {}, {}, {}, 3, [](int i) { return i < 10; }},
		{"lost key frame", plain, {10}, {}, {}, 0, [](int i) { return i > 10 && i < 20; }},
		{"picture short of packets", plain, {}, {}, {7}, 0, [](int i) { return i >= 7 && i < 10; }},
		{"key frame short of packets", plain, {}, {}, {20}, 0, [](int i) { return i >= 20; }},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		const auto units = duetcast_test::encode_h264(c.options, 30);
		ASSERT_EQ(units.size(), 30u);
		VideoChainGuard guard;
		uint64_t expected_held = 0;
		for (int i = c.first_delivered; i < 30; ++i) {
			if (std::find(c.lost.begin(), c.lost.end(), i) != c.lost.end())
				continue;
			guard.before_decode(units[size_t(i)].data);
			if (std::find(c.refused.begin(), c.refused.end(), i) != c.refused.end()) {
				guard.damaged(); // and nothing comes out of it
				continue;
			}
			if (std::find(c.damaged.begin(), c.damaged.end(), i) != c.damaged.end())
				guard.damaged();
			const bool shown = guard.admit(false);
			EXPECT_EQ(!shown, c.held(i)) << "picture " << i;
			expected_held += !shown;
		}
		EXPECT_EQ(guard.held(), expected_held);
		// Broken still only where the stream ends before the next key frame.
		EXPECT_EQ(guard.broken(), c.held(29));
	}
}

TEST(VideoChainGuard, APictureTheDecoderFlagsBreaksTheChain)
{
	VideoStreamOptions options;
	options.keyframe_interval = 5;
	const auto units = duetcast_test::encode_h264(options, 10);
	VideoChainGuard guard;
	std::vector<bool> shown;
	for (int i = 0; i < 10; ++i) {
		guard.before_decode(units[size_t(i)].data);
		shown.push_back(guard.admit(i == 2));
	}
	EXPECT_EQ(shown, (std::vector<bool>{true, true, false, false, false, true, true, true, true, true}));
	EXPECT_EQ(guard.held(), 3u);
}

} // namespace
