/*
 * Moves the chosen source's sound to the private output through two sample queues in the
 * SenderState that both callbacks receive as param. The capture side appends under queue_mutex;
 * the output side takes up to one block from the front under the same mutex and copies it into the
 * mixes asked for. Both queues grow and shrink together, so an index means the same moment in
 * each.
 */
#include "sender/selected-audio.hpp"

#include "log/guarded.hpp"
#include "sender/sender-state.hpp"

#include <algorithm>
#include <array>

using korvan::SenderState;

namespace {

void queue_audio(SenderState *state, const audio_data *audio_data, bool muted)
{
	if (!state || !audio_data || audio_data->frames == 0)
		return;
	const auto *left = reinterpret_cast<const float *>(audio_data->data[0]);
	const auto *right = audio_data->data[1] ? reinterpret_cast<const float *>(audio_data->data[1]) : left;
	// A muted packet passes without a left plane, because the loop below then writes zeros and
	// reads neither pointer.
	if (!left && !muted)
		return;
	const size_t frames = audio_data->frames;

	std::lock_guard<std::mutex> lock(state->queue_mutex);
	// A sender that falls behind loses its oldest sound rather than adding delay.
	const size_t limit = std::max<size_t>(state->sample_rate / 10, frames);
	// At 48000 Hz the limit is 4800 samples: with 4800 queued, a packet of 1024 first pushes out
	// the 1024 oldest.
	while (!state->left_samples.empty() && state->left_samples.size() + frames > limit) {
		state->left_samples.pop_front();
		state->right_samples.pop_front();
	}
	for (size_t i = 0; i < frames; i++) {
		state->left_samples.push_back(muted ? 0.0f : left[i]);
		state->right_samples.push_back(muted ? 0.0f : right[i]);
	}
}

bool fill_mixes(SenderState *state, uint64_t start_ts, uint64_t *new_ts, uint32_t active_mixers,
		audio_output_data *mixes)
{
	if (!state || !new_ts || !mixes)
		return false;

	// Zeroed, so whatever the queue can't fill plays as silence.
	std::array<float, AUDIO_OUTPUT_FRAMES> left{};
	std::array<float, AUDIO_OUTPUT_FRAMES> right{};
	{
		std::lock_guard<std::mutex> lock(state->queue_mutex);
		// The left queue's size serves for both, which holds only while the queues are equally
		// long.
		const size_t count = std::min<size_t>(state->left_samples.size(), AUDIO_OUTPUT_FRAMES);
		std::copy_n(state->left_samples.begin(), count, left.begin());
		std::copy_n(state->right_samples.begin(), count, right.begin());
		state->left_samples.erase(state->left_samples.begin(), state->left_samples.begin() + count);
		state->right_samples.erase(state->right_samples.begin(), state->right_samples.begin() + count);
	}
	for (size_t mix = 0; mix < MAX_AUDIO_MIXES; mix++) {
		if (!(active_mixers & (1u << mix)))
			continue;
		if (mixes[mix].data[0])
			std::copy(left.begin(), left.end(), mixes[mix].data[0]);
		if (mixes[mix].data[1])
			std::copy(right.begin(), right.end(), mixes[mix].data[1]);
	}
	// The private output keeps OBS's timing as it is.
	*new_ts = start_ts;
	return true;
}

} // namespace

void capture_selected_audio(void *param, obs_source_t *, const audio_data *audio_data, bool muted)
{
	korvan::guarded("capture_selected_audio",
			[&] { queue_audio(static_cast<SenderState *>(param), audio_data, muted); });
}

bool fill_selected_audio(void *param, uint64_t start_ts, uint64_t, uint64_t *new_ts, uint32_t active_mixers,
			 audio_output_data *mixes)
{
	return korvan::guarded("fill_selected_audio", false, [&] {
		return fill_mixes(static_cast<SenderState *>(param), start_ts, new_ts, active_mixers, mixes);
	});
}
