// The sender's sound path between the chosen source's capture callback and the private audio
// output: two channels always, about 100 ms at most, silence (never old sound) when short.
#include "sender/selected-audio.hpp"
#include "sender/sender-state.hpp"

#include <gtest/gtest.h>

#include <array>
#include <numeric>
#include <vector>

namespace {

using korvan::SenderState;

// Audio handed to the capture callback: `frames` samples counting up from `first` on the left,
// the same negated on the right (no right plane for a mono source).
struct Capture {
	std::vector<float> left, right;
	audio_data data = {};

	Capture(size_t frames, float first, bool mono = false) : left(frames), right(frames)
	{
		std::iota(left.begin(), left.end(), first);
		for (size_t i = 0; i < frames; i++)
			right[i] = -left[i];
		data.data[0] = reinterpret_cast<uint8_t *>(left.data());
		data.data[1] = mono ? nullptr : reinterpret_cast<uint8_t *>(right.data());
		data.frames = uint32_t(frames);
	}
};

// The private audio output's mixes, filled with a marker so that untouched planes show.
struct Mixes {
	static constexpr float untouched = 7.0f;
	std::array<std::array<std::vector<float>, 2>, MAX_AUDIO_MIXES> planes;
	std::array<audio_output_data, MAX_AUDIO_MIXES> data = {};

	Mixes()
	{
		for (size_t mix = 0; mix < MAX_AUDIO_MIXES; mix++)
			for (size_t channel = 0; channel < 2; channel++) {
				planes[mix][channel].assign(AUDIO_OUTPUT_FRAMES, untouched);
				data[mix].data[channel] = planes[mix][channel].data();
			}
	}
};

void capture(SenderState &state, size_t frames, float first, bool mono = false, bool muted = false)
{
	Capture c(frames, first, mono);
	capture_selected_audio(&state, nullptr, &c.data, muted);
}

// One block of the private output's mix 0.
std::array<std::vector<float>, 2> fill(SenderState &state)
{
	Mixes mixes;
	uint64_t new_ts = 0;
	EXPECT_TRUE(fill_selected_audio(&state, 1000, 2000, &new_ts, 1, mixes.data.data()));
	EXPECT_EQ(new_ts, 1000u);
	return mixes.planes[0];
}

size_t queued(SenderState &state)
{
	std::lock_guard<std::mutex> lock(state.queue_mutex);
	EXPECT_EQ(state.left_samples.size(), state.right_samples.size());
	return state.left_samples.size();
}

TEST(SelectedAudioTest, ChannelsReachTheOutputInOrderAndAShortQueueEndsInSilence)
{
	struct Case {
		const char *name;
		bool mono;
		bool muted;
	};
	const Case cases[] = {{"stereo", false, false},
			      {"mono feeds both channels", true, false},
			      {"muted gives zeros", false, true},
			      {"muted mono", true, true}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		SenderState state;
		capture(state, 480, 1.0f, c.mono, c.muted);
		const auto block = fill(state);
		for (size_t i = 0; i < AUDIO_OUTPUT_FRAMES; i++) {
			const float left = i < 480 && !c.muted ? float(i + 1) : 0.0f;
			const float right = c.mono ? left : -left;
			ASSERT_EQ(block[0][i], left) << i;
			ASSERT_EQ(block[1][i], right) << i;
		}
		// Nothing old comes back: the next block is silent.
		const auto next = fill(state);
		EXPECT_EQ(next[0], std::vector<float>(AUDIO_OUTPUT_FRAMES, 0.0f));
		EXPECT_EQ(next[1], std::vector<float>(AUDIO_OUTPUT_FRAMES, 0.0f));
	}
}

TEST(SelectedAudioTest, QueueKeepsTheNewest100MillisecondsOrOnePacket)
{
	SenderState state; // 48000 Hz: 4800 samples
	for (int packet = 0; packet < 10; packet++)
		capture(state, 960, float(packet * 960));
	EXPECT_EQ(queued(state), 4800u);
	// The oldest sound went: the output starts at sample 4800.
	EXPECT_EQ(fill(state)[0][0], 4800.0f);
	EXPECT_EQ(queued(state), 4800u - AUDIO_OUTPUT_FRAMES);

	// A single packet longer than 100 ms is kept whole, and then bounds the queue until it drains.
	SenderState big;
	capture(big, 8192, 0.0f);
	EXPECT_EQ(queued(big), 8192u);
	capture(big, 100, 8192.0f);
	EXPECT_EQ(queued(big), 4800u);
	EXPECT_EQ(fill(big)[0][0], float(8292 - 4800));

	// Another sample rate sets another bound.
	SenderState slow;
	slow.sample_rate = 16000;
	for (int packet = 0; packet < 4; packet++)
		capture(slow, 1000, 0.0f);
	EXPECT_EQ(queued(slow), 1600u);
}

TEST(SelectedAudioTest, OnlyActiveMixesAreWrittenAndBadCallsAreRefused)
{
	SenderState state;
	capture(state, AUDIO_OUTPUT_FRAMES, 1.0f);
	Mixes mixes;
	uint64_t new_ts = 0;
	ASSERT_TRUE(fill_selected_audio(&state, 5, 6, &new_ts, 0b100100, mixes.data.data()));
	for (size_t mix = 0; mix < MAX_AUDIO_MIXES; mix++) {
		const bool active = mix == 2 || mix == 5;
		SCOPED_TRACE(mix);
		EXPECT_EQ(mixes.planes[mix][0][0], active ? 1.0f : Mixes::untouched);
		EXPECT_EQ(mixes.planes[mix][1][AUDIO_OUTPUT_FRAMES - 1], active ? -1024.0f : Mixes::untouched);
	}

	EXPECT_FALSE(fill_selected_audio(nullptr, 0, 0, &new_ts, 1, mixes.data.data()));
	EXPECT_FALSE(fill_selected_audio(&state, 0, 0, nullptr, 1, mixes.data.data()));
	EXPECT_FALSE(fill_selected_audio(&state, 0, 0, &new_ts, 1, nullptr));

	// Calls without sound, or without a first plane and not muted, queue nothing.
	SenderState empty;
	capture_selected_audio(&empty, nullptr, nullptr, false);
	capture_selected_audio(nullptr, nullptr, nullptr, false);
	Capture none(0, 0.0f);
	capture_selected_audio(&empty, nullptr, &none.data, false);
	Capture planeless(480, 0.0f);
	planeless.data.data[0] = nullptr;
	capture_selected_audio(&empty, nullptr, &planeless.data, false);
	EXPECT_EQ(queued(empty), 0u);
	// Muted, the missing planes do not matter.
	capture_selected_audio(&empty, nullptr, &planeless.data, true);
	EXPECT_EQ(queued(empty), 480u);
}

} // namespace
