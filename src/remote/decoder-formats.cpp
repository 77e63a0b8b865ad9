#include "remote/decoder-formats.hpp"

#include <algorithm>

extern "C" {
#include <libavutil/cpu.h>
}

void set_video_decoder_options(AVCodecContext &context)
{
	context.flags |= AV_CODEC_FLAG_LOW_DELAY;
	context.thread_type = FF_THREAD_SLICE;
	// One slice at a time per core, the calling thread included. FFmpeg's own choice, one more, makes
	// it queue that many slices before decoding them together, which leaves a core idle when the
	// count does not divide the picture's slices (four slices on two cores: three, then one alone).
	context.thread_count = std::clamp(av_cpu_count(), 1, 16);
}

video_colorspace obs_colorspace_for(AVColorSpace colorspace)
{
	switch (colorspace) {
	case AVCOL_SPC_BT470BG:
	case AVCOL_SPC_SMPTE170M:
	case AVCOL_SPC_SMPTE240M:
		return VIDEO_CS_601;
	default:
		return VIDEO_CS_709;
	}
}

audio_format obs_audio_format_for(AVSampleFormat format)
{
	switch (format) {
	case AV_SAMPLE_FMT_U8:
		return AUDIO_FORMAT_U8BIT;
	case AV_SAMPLE_FMT_S16:
		return AUDIO_FORMAT_16BIT;
	case AV_SAMPLE_FMT_S32:
		return AUDIO_FORMAT_32BIT;
	case AV_SAMPLE_FMT_FLT:
		return AUDIO_FORMAT_FLOAT;
	case AV_SAMPLE_FMT_U8P:
		return AUDIO_FORMAT_U8BIT_PLANAR;
	case AV_SAMPLE_FMT_S16P:
		return AUDIO_FORMAT_16BIT_PLANAR;
	case AV_SAMPLE_FMT_S32P:
		return AUDIO_FORMAT_32BIT_PLANAR;
	case AV_SAMPLE_FMT_FLTP:
		return AUDIO_FORMAT_FLOAT_PLANAR;
	default:
		return AUDIO_FORMAT_UNKNOWN;
	}
}

speaker_layout obs_speakers_for(int channels)
{
	switch (channels) {
	case 1:
		return SPEAKERS_MONO;
	case 2:
		return SPEAKERS_STEREO;
	case 3:
		return SPEAKERS_2POINT1;
	case 4:
		return SPEAKERS_4POINT0;
	case 6:
		return SPEAKERS_5POINT1;
	case 8:
		return SPEAKERS_7POINT1;
	default:
		return SPEAKERS_UNKNOWN;
	}
}

bool describe_decoded_audio(const AVFrame &decoded, obs_source_audio &audio)
{
	const auto sample_format = static_cast<AVSampleFormat>(decoded.format);
	const int channels = decoded.ch_layout.nb_channels;
	const audio_format format = obs_audio_format_for(sample_format);
	const speaker_layout speakers = obs_speakers_for(channels);
	if (format == AUDIO_FORMAT_UNKNOWN || speakers == SPEAKERS_UNKNOWN)
		return false;

	audio = {};
	audio.frames = static_cast<uint32_t>(decoded.nb_samples);
	audio.speakers = speakers;
	audio.format = format;
	audio.samples_per_sec = decoded.sample_rate > 0 ? static_cast<uint32_t>(decoded.sample_rate) : 48000;
	if (av_sample_fmt_is_planar(sample_format)) {
		const int planes = std::min(channels, MAX_AV_PLANES);
		for (int i = 0; i < planes; i++)
			audio.data[i] = decoded.extended_data[i];
	} else {
		audio.data[0] = decoded.extended_data[0];
	}
	return true;
}
