// Real H.264 and Opus streams, encoded with libavcodec, cut the way the transport delivers them:
// one access unit (Annex B, four-byte start codes, SPS and PPS before every key frame) or one Opus
// packet per korvan::EncodedFrame, with media times in seconds.
#pragma once

#include "transport/encoded-frame.hpp"

#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace duetcast_test {

struct VideoStreamOptions {
	int width = 320;
	int height = 240;
	int fps = 30;
	// 0: constant quality; otherwise the target bit rate, with a one-second rate buffer.
	int bitrate_kbps = 0;
	AVPixelFormat pixel_format = AV_PIX_FMT_YUV420P; // AV_PIX_FMT_YUV420P10LE for a 10-bit stream
	AVColorSpace colorspace = AVCOL_SPC_UNSPECIFIED;
	AVColorRange range = AVCOL_RANGE_UNSPECIFIED;
	// Flat picture of this 8-bit colour, or a moving, noisy picture that uses the bit rate.
	bool moving = false;
	uint8_t y = 81, u = 90, v = 240;
	int keyframe_interval = 60;
	std::string preset = "ultrafast";
	// x264's profile: empty for its own choice (High for 8-bit 4:2:0), "baseline" for the constrained
	// baseline OBS's x264 sends with the plug-in's settings.
	std::string profile;
	// Slices per picture: zerolatency's sliced threads write one per encoder thread.
	int slices = 2;
};

// Encodes frame_count pictures; the media time of picture n is n / fps.
std::vector<korvan::EncodedFrame> encode_h264(const VideoStreamOptions &options, int frame_count);

// 20 ms Opus packets of a 440 Hz tone at 48 kHz; the media time of packet n is n * 0.02.
std::vector<korvan::EncodedFrame> encode_opus(int packet_count, int channels = 2);

// The NAL unit types of one access unit, in order.
std::vector<int> nal_unit_types(const std::vector<std::byte> &access_unit);
// The access unit with only the NAL units whose type keep accepts.
std::vector<std::byte> filter_nal_units(const std::vector<std::byte> &access_unit, bool (*keep)(int type));
// The access unit without its SPS and PPS.
std::vector<std::byte> without_parameter_sets(const std::vector<std::byte> &access_unit);

} // namespace duetcast_test
