// OBS input types made by the test program itself, so that a test controls exactly what OBS lists
// and what the sender captures: the moving test pattern and a steady 440 Hz tone.
#pragma once

#include <cstdint>

namespace duetcast_test {

// Registers, once per process and after obs_startup:
//   "duetcast_test_av"      asynchronous video and audio: the pattern and the tone
//   "duetcast_test_picture" asynchronous video only: the pattern
//   "duetcast_test_tone"    audio only: the tone
void register_test_sources();

// The pattern, 640x360 at 30 fps: its left half is a flat colour with these I420 values, its right
// half black; a white block moves along the bottom.
inline constexpr int kPatternWidth = 640;
inline constexpr int kPatternHeight = 360;
inline constexpr uint8_t kPatternY = 145, kPatternU = 54, kPatternV = 34; // green

} // namespace duetcast_test
