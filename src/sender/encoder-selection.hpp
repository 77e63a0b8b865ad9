// The quality profiles and the choice of OBS's H.264 and Opus encoders for the sender.
#pragma once

#include <obs.h>

#include <QString>

#include <string>
#include <vector>

namespace korvan {

struct QualityProfile {
	const char *key;
	const char *label; // UTF-8
	int bitrate_kbps;
	const char *choice_label; // UTF-8, the text a person picks it by
};

// Every profile, best first.
inline constexpr QualityProfile quality_profiles[] = {
	{"lossless", "Bezstratna jakość", 20000, "Bezstratna jakość (20 Mb/s)"},
	{"high", "Wysoka jakość", 12000, "Wysoka jakość"},
	{"medium", "Średnia", 6000, "Średnia"},
	{"low", "Niska", 2500, "Niska"},
};

// The row of "lossless", "medium" or "low" (exact match); "high" for anything else.
QualityProfile quality_profile_for(const QString &name);

// An H.264 encoder a person may pick in place of the automatic choice.
struct EncoderChoice {
	const char *id;
	const char *label; // UTF-8
};

// Those encoders, software first, in the order they are offered.
inline constexpr EncoderChoice h264_encoder_choices[] = {
	{"obs_x264", "x264 (CPU)"},
	{"ffmpeg_openh264", "OpenH264 (CPU)"},
	{"obs_nvenc_h264_tex", "NVIDIA NVENC"},
	{"obs_qsv11_v2", "Intel Quick Sync"},
	{"h264_texture_amf", "AMD AMF"},
};

// H.264 encoder ids to try in order: the preferred id (if any), the fixed preference list, then
// every further H.264 video encoder type OBS offers; each id once.
std::vector<std::string> h264_encoder_candidates(const QString &preferred);

// New encoders owned by the caller (obs_encoder_release); null when OBS cannot create one, and for
// an encoder type this OBS does not have.
obs_encoder_t *create_video_encoder(const char *id, const QualityProfile &profile);
obs_encoder_t *create_opus_encoder();

} // namespace korvan
