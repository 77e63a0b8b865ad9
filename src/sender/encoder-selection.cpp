#include "sender/encoder-selection.hpp"

#include "log/duetcast-log.hpp"
#include "sender/obs-data-ptr.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>

namespace korvan {
namespace {

// Hardware encoders first (NVIDIA, Intel, AMD), the two software encoders last.
const char *const preferred_h264_encoders[] = {
	"obs_nvenc_h264_tex", "obs_nvenc_h264_soft", "obs_nvenc_h264_cuda", "obs_qsv11_v2",
	"obs_qsv11",          "h264_texture_amf",    "h264_fallback_amf",   "obs_x264",
	"ffmpeg_openh264",
};

DataPtr encoder_settings(const char *id)
{
	obs_data_t *defaults = obs_encoder_defaults(id);
	return DataPtr(defaults ? defaults : obs_data_create());
}

bool is_encoder_of(const char *id, const char *codec, obs_encoder_type type)
{
	const char *id_codec = obs_get_encoder_codec(id);
	return id_codec && std::strcmp(id_codec, codec) == 0 && obs_get_encoder_type(id) == type;
}

// Calls visit with every encoder type id OBS knows, in OBS's order, until visit returns true.
void for_each_encoder_type(const std::function<bool(const char *)> &visit)
{
	const char *id = nullptr;
	for (size_t index = 0; obs_enum_encoder_types(index, &id); index++)
		if (id && visit(id))
			return;
}

} // namespace

QualityProfile quality_profile_for(const QString &name)
{
	for (const QualityProfile &profile : quality_profiles)
		if (name == QLatin1String(profile.key))
			return profile;
	return quality_profile_for(QStringLiteral("high"));
}

std::vector<std::string> h264_encoder_candidates(const QString &preferred)
{
	std::vector<std::string> candidates;
	const auto add = [&candidates](const std::string &id) {
		if (std::find(candidates.begin(), candidates.end(), id) == candidates.end())
			candidates.push_back(id);
	};
	if (!preferred.isEmpty())
		candidates.push_back(preferred.toUtf8().toStdString());
	for (const char *id : preferred_h264_encoders)
		add(id);
	for_each_encoder_type([&](const char *id) {
		if (is_encoder_of(id, "h264", OBS_ENCODER_VIDEO))
			add(id);
		return false;
	});
	return candidates;
}

obs_encoder_t *create_video_encoder(const char *id, const QualityProfile &profile)
{
	// OBS makes a placeholder for a type it does not know, which only fails later, when the output
	// starts: not worth the attempt.
	if (!obs_get_encoder_codec(id))
		return nullptr;
	DataPtr settings = encoder_settings(id);
	// Constant rate, a key frame every 2 s, no B-frames or look-ahead, and headers in the stream:
	// the receiver opens its decoder without extradata. Families ignore keys they do not know.
	obs_data_set_string(settings.get(), "rate_control", "CBR");
	obs_data_set_int(settings.get(), "bitrate", profile.bitrate_kbps);
	obs_data_set_int(settings.get(), "keyint_sec", 2);
	obs_data_set_bool(settings.get(), "repeat_headers", true);
	obs_data_set_int(settings.get(), "bf", 0);
	obs_data_set_bool(settings.get(), "lookahead", false);
	if (std::strcmp(id, "obs_x264") == 0) {
		obs_data_set_string(settings.get(), "preset", "veryfast");
		obs_data_set_string(settings.get(), "profile", "baseline");
		obs_data_set_string(settings.get(), "tune", "zerolatency");
	}
	return obs_video_encoder_create(id, "korvan-duetcast-video", settings.get(), nullptr);
}

obs_encoder_t *create_opus_encoder()
{
	obs_encoder_t *encoder = nullptr;
	for_each_encoder_type([&encoder](const char *id) {
		if (!is_encoder_of(id, "opus", OBS_ENCODER_AUDIO))
			return false;
		DataPtr settings = encoder_settings(id);
		obs_data_set_int(settings.get(), "bitrate", 96);
		encoder = obs_audio_encoder_create(id, "korvan-duetcast-audio", settings.get(), 0, nullptr);
		if (encoder)
			KD_LOG(LOG_INFO, "selected Opus encoder: %s", id);
		return encoder != nullptr;
	});
	return encoder;
}

} // namespace korvan
