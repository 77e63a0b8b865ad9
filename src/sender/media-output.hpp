// The private OBS output types: "korvan_duetcast_output" hands every packet of the sender's video
// encoder to its PeerTransport, "korvan_duetcast_audio_output" every packet of its sound encoder.
// Two outputs, not one with both: OBS interleaves the two media of one output, holding each packet
// until one of the other medium with a later time came, and sends one packet for each it gets, so
// every wait of either medium stays in that queue for good. The data pointer of both is the
// sender's SenderState, found in the integer setting "state_ptr"; the outputs keep no state of
// their own.
#pragma once

#include <obs.h>

#include <cstdint>

// Registered by obs_module_load after the remote source type.
extern obs_output_info media_output_info;
extern obs_output_info sound_output_info;
void register_media_output();

// A packet's presentation time in seconds on its encoder's time line; 0.0 without a time base.
double packet_seconds(const encoder_packet &packet);

// The video output's callbacks; SenderState's output and active belong to it.
const char *output_get_name(void *type_data);
void *output_create(obs_data_t *settings, obs_output_t *output);
void output_destroy(void *data);
bool output_start(void *data);
void output_stop(void *data, uint64_t ts);
// The sound output's; SenderState's sound_output and sound_active belong to it.
const char *sound_output_get_name(void *type_data);
void *sound_output_create(obs_data_t *settings, obs_output_t *output);
void sound_output_destroy(void *data);
bool sound_output_start(void *data);
void sound_output_stop(void *data, uint64_t ts);
// Both outputs' packet callback: a packet passes while its own output's gate is open.
void output_encoded_packet(void *data, encoder_packet *packet);
