// The OBS audio encoder type "korvan_duetcast_opus": Opus through libopus, with in-band FEC. OBS's
// own ffmpeg_opus sets only the rate, and FFmpeg's libopus wrapper leaves FEC off by default, so
// a lost packet could never be rebuilt at the far side. This one tells the encoder to expect some
// loss: it then keeps a SILK layer and carries a low-rate copy of each packet in the next one.
//
// OBS calls the entry points from its encoder thread, one encoder at a time; they never throw.
#pragma once

#include <obs.h>

inline constexpr const char *kOpusFecEncoderId = "korvan_duetcast_opus";

// Registered with the private output (register_media_output), whose sound it encodes.
void register_opus_fec_encoder();
