// The sound path of the sender: the capture callback on the chosen audio source fills two sample
// queues, and the private audio output's input callback drains them in OBS's 1024-sample blocks.
#pragma once

#include <obs.h>

#include <cstdint>

// On the chosen source's audio thread: queues the first two planes (a mono source feeds both
// channels; zeros when muted), keeping at most 100 ms or one packet if that is longer.
void capture_selected_audio(void *param, obs_source_t *source, const audio_data *audio_data, bool muted);

// On the private audio output's thread: one block per call, silence where the queue ran short.
bool fill_selected_audio(void *param, uint64_t start_ts, uint64_t end_ts, uint64_t *new_ts, uint32_t active_mixers,
			 audio_output_data *mixes);
