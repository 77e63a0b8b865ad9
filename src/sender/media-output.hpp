// The private OBS output type "korvan_duetcast_output": hands every encoded packet of the sender's
// two encoders to its PeerTransport. Its data pointer is the sender's SenderState, found in the
// integer setting "state_ptr"; the output keeps no state of its own.
#pragma once

#include <obs.h>

#include <cstdint>

// Registered by obs_module_load after the remote source type.
extern obs_output_info media_output_info;
void register_media_output();

// A packet's presentation time in seconds on its encoder's time line; 0.0 without a time base.
double packet_seconds(const encoder_packet &packet);

const char *output_get_name(void *type_data);
void *output_create(obs_data_t *settings, obs_output_t *output);
void output_destroy(void *data);
bool output_start(void *data);
void output_stop(void *data, uint64_t ts);
void output_encoded_packet(void *data, encoder_packet *packet);
