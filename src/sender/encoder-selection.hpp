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
};

// The row of "lossless", "medium" or "low" (exact match); "high" for anything else.
QualityProfile quality_profile_for(const QString &name);

// H.264 encoder ids to try in order: the preferred id (if any), the fixed preference list, then
// every further H.264 video encoder type OBS offers; each id once.
std::vector<std::string> h264_encoder_candidates(const QString &preferred);

// New encoders owned by the caller (obs_encoder_release); null when OBS cannot create one, and for
// an encoder type this OBS does not have.
obs_encoder_t *create_video_encoder(const char *id, const QualityProfile &profile);
obs_encoder_t *create_opus_encoder();

} // namespace korvan
