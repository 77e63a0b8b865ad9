// How the H.264 decoder is set up, and how decoded FFmpeg pictures and sound are described to OBS.
#pragma once

#include <obs.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libavutil/samplefmt.h>
}

// Low delay: every access unit in gives its picture out of the same send and receive calls, on the
// calling thread, which shares the picture's slices with FFmpeg's slice threads (frame threads would
// hold pictures back). To be set before the context is opened.
void set_video_decoder_options(AVCodecContext &context);

// BT.601 for the 601-family matrices, BT.709 for everything else (unspecified included).
video_colorspace obs_colorspace_for(AVColorSpace colorspace);
// AUDIO_FORMAT_UNKNOWN when OBS has no equivalent (double and 64-bit formats).
audio_format obs_audio_format_for(AVSampleFormat format);
// SPEAKERS_UNKNOWN for channel counts OBS has no layout for (5, 7, more than 8).
speaker_layout obs_speakers_for(int channels);

// Fills everything of an OBS audio buffer but its timestamp from one decoded audio frame; false
// when the frame's sample format or channel count has no OBS equivalent.
bool describe_decoded_audio(const AVFrame &decoded, obs_source_audio &audio);
