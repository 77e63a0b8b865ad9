#include "remote/remote-decoder.hpp"
#include "remote/audio-timeline.hpp"
#include "remote/decoder-formats.hpp"
#include "remote/ffmpeg-handles.hpp"
#include "remote/opus-stream-decoder.hpp"
#include "remote/remote-receiver.hpp"
#include "remote/video-chain-guard.hpp"
#include "log/duetcast-log.hpp"

#include <util/platform.h>
#include <util/util_uint64.h>

extern "C" {
#include <libavutil/imgutils.h>
}

#include <climits>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

struct DecoderState {
	obs_source_t *source = nullptr;
	korvan::CodecContextPtr video_codec;
	// Sound goes through libopus itself, which can rebuild and conceal lost packets.
	OpusStreamDecoder opus;
	std::vector<OpusStreamDecoder::Block> audio_blocks;
	korvan::FramePtr frame;
	// Reused for every received unit: the packet, and the padded buffer it references.
	korvan::PacketPtr packet;
	korvan::BufferPtr packet_buffer;
	korvan::ScalerPtr scaler;
	std::vector<uint8_t> picture_buffer;
	std::mutex mutex;
	VideoChainGuard video_chain;
	// The current break of the chain was reported (a key frame asked for).
	bool break_reported = false;
	// Per stream, 0 video and 1 audio: the clock anchor.
	bool anchored[2] = {false, false};
	double anchor_seconds[2] = {0.0, 0.0};
	uint64_t anchor_ns[2] = {0, 0};
	// Received sound goes on OBS's clock through its own timeline, which keeps it ahead of OBS's mix.
	AudioTimeline audio_timeline;
	// Zeroed samples for the silence of a gap in received sound.
	std::vector<uint8_t> silence;
};

namespace {

korvan::CodecContextPtr open_video_decoder()
{
	const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
	if (!codec) {
		KD_LOG(LOG_ERROR, "H.264 decoder is unavailable");
		return nullptr;
	}
	korvan::CodecContextPtr context(avcodec_alloc_context3(codec));
	if (context) {
		set_video_decoder_options(*context);
		if (avcodec_open2(context.get(), codec, nullptr) >= 0)
			return context;
	}
	KD_LOG(LOG_ERROR, "unable to open H.264 decoder");
	return nullptr;
}

// Copies one received unit into the reused packet buffer, zero padding after it since the decoder
// may read past the end, and lets the packet reference it: FFmpeg then keeps that reference instead
// of allocating and copying the bytes once more. A buffer FFmpeg still holds is left to it.
int fill_packet(korvan::BufferPtr &buffer, const std::vector<std::byte> &data, AVPacket &packet)
{
	if (data.size() > static_cast<size_t>(INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE))
		return AVERROR(EINVAL);
	const size_t needed = data.size() + AV_INPUT_BUFFER_PADDING_SIZE;
	if (buffer && !av_buffer_is_writable(buffer.get()))
		buffer.reset();
	if (!buffer || buffer->size < needed) {
		AVBufferRef *grown = buffer.release();
		const int result = av_buffer_realloc(&grown, needed);
		buffer.reset(grown);
		if (result < 0)
			return result;
	}
	std::memcpy(buffer->data, data.data(), data.size());
	std::memset(buffer->data + data.size(), 0, AV_INPUT_BUFFER_PADDING_SIZE);
	packet.buf = av_buffer_ref(buffer.get());
	if (!packet.buf)
		return AVERROR(ENOMEM);
	packet.data = buffer->data;
	packet.size = static_cast<int>(data.size());
	return 0;
}

// Sends one received access unit to the H.264 decoder and hands every picture it completes to
// present; refusals go to the error counter and are logged only while they are few.
template <typename Present>
void decode_video_packet(DecoderState &state, const korvan::EncodedFrame &received, Present present)
{
	auto &counters = remote_decoder_counters();
	AVPacket &packet = *state.packet;
	int result = fill_packet(state.packet_buffer, received.data, packet);
	if (result >= 0)
		result = avcodec_send_packet(state.video_codec.get(), &packet);
	av_packet_unref(&packet);
	if (result < 0) {
		if (++counters.video_errors <= 3)
			KD_LOG(LOG_WARNING, "H.264 decoder rejected a frame: %d", result);
		return;
	}
	while (avcodec_receive_frame(state.video_codec.get(), state.frame.get()) == 0) {
		present(received.timestamp);
		if (++counters.video_frames == 1)
			KD_LOG(LOG_INFO, "first H.264 frame decoded: %dx%d", state.frame->width, state.frame->height);
	}
}

} // namespace

RemoteDecoder::RemoteDecoder(obs_source_t *source) : state(std::make_unique<DecoderState>())
{
	state->source = source;
	state->video_codec = open_video_decoder();
	if (!state->opus.valid())
		KD_LOG(LOG_ERROR, "unable to open Opus decoder");
	state->frame.reset(av_frame_alloc());
	state->packet.reset(av_packet_alloc());
}

RemoteDecoder::~RemoteDecoder() = default;

std::unique_ptr<RemoteDecoder> create_remote_decoder(obs_source_t *source)
{
	return std::make_unique<RemoteDecoder>(source);
}

bool RemoteDecoder::decode_video(korvan::EncodedFrame received)
{
	std::lock_guard<std::mutex> lock(state->mutex);
	if (!state->video_codec || !state->frame || !state->packet || received.data.empty())
		return false;
	auto &counters = remote_decoder_counters();
	VideoChainGuard &chain = state->video_chain;
	chain.before_decode(received.data);
	if (received.damaged)
		chain.damaged();
	const uint64_t errors_before = counters.video_errors;
	decode_video_packet(*state, received, [this, &chain, &counters](double seconds) {
		const AVFrame &decoded = *state->frame;
		// The last good picture stays up while the chain is broken.
		if (chain.admit(decoded.decode_error_flags != 0 || (decoded.flags & AV_FRAME_FLAG_CORRUPT)))
			present_video(seconds);
		else
			counters.video_held++;
	});
	const bool refused = counters.video_errors != errors_before;
	if (refused)
		chain.damaged();
	const bool newly_broken = chain.broken() && !state->break_reported;
	state->break_reported = chain.broken();
	return refused || newly_broken;
}

void RemoteDecoder::decode_audio(korvan::EncodedFrame received)
{
	std::lock_guard<std::mutex> lock(state->mutex);
	if (!state->opus.valid() || received.data.empty())
		return;
	auto &counters = remote_decoder_counters();
	OpusStreamDecoder &opus = state->opus;
	const OpusStreamDecoder::Counters before = opus.counters();
	const bool decoded = opus.decode(reinterpret_cast<const uint8_t *>(received.data.data()), received.data.size(),
					 received.timestamp, state->audio_blocks);
	counters.audio_lost += opus.counters().lost - before.lost;
	counters.audio_recovered += opus.counters().recovered - before.recovered;
	counters.audio_concealed += opus.counters().concealed - before.concealed;
	// Mended sound before a packet that then fails still fills its place.
	for (const OpusStreamDecoder::Block &block : state->audio_blocks)
		present_audio(block);
	if (!decoded) {
		if (++counters.audio_errors <= 3)
			KD_LOG(LOG_WARNING, "Opus decoder rejected a frame");
		return;
	}
	if (!state->audio_blocks.empty() && ++counters.audio_frames == 1)
		KD_LOG(LOG_INFO, "first Opus frame decoded");
}

void RemoteDecoder::present_video(double seconds)
{
	const AVFrame &decoded = *state->frame;
	obs_source_frame frame = {};
	frame.width = static_cast<uint32_t>(decoded.width);
	frame.height = static_cast<uint32_t>(decoded.height);
	frame.timestamp = to_obs_timestamp(seconds, true);

	switch (decoded.format) {
	case AV_PIX_FMT_YUV420P:
	case AV_PIX_FMT_YUVJ420P:
		frame.format = VIDEO_FORMAT_I420;
		for (int i = 0; i < 3; i++) {
			frame.data[i] = decoded.data[i];
			frame.linesize[i] = static_cast<uint32_t>(decoded.linesize[i]);
		}
		break;
	case AV_PIX_FMT_NV12:
		frame.format = VIDEO_FORMAT_NV12;
		for (int i = 0; i < 2; i++) {
			frame.data[i] = decoded.data[i];
			frame.linesize[i] = static_cast<uint32_t>(decoded.linesize[i]);
		}
		break;
	default: {
		// 10-bit, 4:4:4 and the like: OBS gets 8-bit I420 of the same size.
		const int size = av_image_get_buffer_size(AV_PIX_FMT_YUV420P, decoded.width, decoded.height, 1);
		if (size <= 0)
			return;
		state->picture_buffer.resize(static_cast<size_t>(size));
		uint8_t *planes[4] = {};
		int linesizes[4] = {};
		av_image_fill_arrays(planes, linesizes, state->picture_buffer.data(), AV_PIX_FMT_YUV420P, decoded.width,
				     decoded.height, 1);
		SwsContext *scaler =
			sws_getCachedContext(state->scaler.release(), decoded.width, decoded.height,
					     static_cast<AVPixelFormat>(decoded.format), decoded.width, decoded.height,
					     AV_PIX_FMT_YUV420P, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
		state->scaler.reset(scaler);
		if (!scaler)
			return;
		sws_scale(scaler, decoded.data, decoded.linesize, 0, decoded.height, planes, linesizes);
		frame.format = VIDEO_FORMAT_I420;
		for (int i = 0; i < 3; i++) {
			frame.data[i] = planes[i];
			frame.linesize[i] = static_cast<uint32_t>(linesizes[i]);
		}
		break;
	}
	}

	const video_colorspace colorspace = obs_colorspace_for(decoded.colorspace);
	frame.full_range = decoded.color_range == AVCOL_RANGE_JPEG;
	if (!video_format_get_parameters_for_format(
		    colorspace, frame.full_range ? VIDEO_RANGE_FULL : VIDEO_RANGE_PARTIAL, frame.format,
		    frame.color_matrix, frame.color_range_min, frame.color_range_max)) {
		remote_decoder_counters().video_errors++;
		KD_LOG(LOG_WARNING, "unable to prepare OBS color parameters for decoded video");
		return;
	}
	// OBS copies the planes during the call, so the frame and the buffer are free to reuse.
	obs_source_output_video(state->source, &frame);
}

void RemoteDecoder::present_audio(const OpusStreamDecoder::Block &block)
{
	obs_source_audio audio = {};
	audio.data[0] = reinterpret_cast<const uint8_t *>(block.samples.data());
	audio.frames = static_cast<uint32_t>(block.frames);
	audio.speakers = SPEAKERS_STEREO;
	audio.format = AUDIO_FORMAT_FLOAT;
	audio.samples_per_sec = OpusStreamDecoder::kSampleRate;
	const double seconds = block.seconds;
	const uint64_t duration_ns = util_mul_div64(audio.frames, 1'000'000'000ull, audio.samples_per_sec);
	const uint64_t restarts = state->audio_timeline.counters().restarts;
	const auto placed = state->audio_timeline.place(seconds, duration_ns, os_gettime_ns());
	if (state->audio_timeline.counters().restarts > restarts && restarts > 0 && restarts <= 3)
		KD_LOG(LOG_INFO, "received sound arrived late; its timeline starts again ahead of OBS's mix");
	if (!placed)
		return;
	if (placed->gap_ns > 0)
		output_silence(placed->start_ns - placed->gap_ns, placed->gap_ns, audio);
	audio.timestamp = placed->start_ns;
	obs_source_output_audio(state->source, &audio);
}

void RemoteDecoder::output_silence(uint64_t start_ns, uint64_t duration_ns, const obs_source_audio &like)
{
	const auto frames = static_cast<uint32_t>(util_mul_div64(duration_ns, like.samples_per_sec, 1'000'000'000ull));
	if (frames == 0)
		return;
	// Room for eight interleaved channels of the widest sample; every plane reads the same zeros.
	const size_t bytes = size_t(frames) * 8 * 8;
	if (state->silence.size() < bytes)
		state->silence.assign(bytes, 0);
	obs_source_audio silence = like;
	for (size_t i = 0; i < MAX_AV_PLANES; i++)
		silence.data[i] = like.data[i] ? state->silence.data() : nullptr;
	silence.frames = frames;
	silence.timestamp = start_ns;
	obs_source_output_audio(state->source, &silence);
}

uint64_t RemoteDecoder::to_obs_timestamp(double seconds, bool is_video)
{
	const uint64_t now = os_gettime_ns();
	if (!std::isfinite(seconds))
		return now;
	const int i = is_video ? 0 : 1;
	const double step = seconds - state->anchor_seconds[i];
	if (state->anchored[i] && step >= -0.1 && step <= 3600.0)
		return state->anchor_ns[i] + static_cast<uint64_t>(static_cast<int64_t>(step * 1e9));
	// First frame, a step back of more than 0.1 s or a jump of more than an hour: start over here.
	state->anchored[i] = true;
	state->anchor_seconds[i] = seconds;
	state->anchor_ns[i] = now;
	return now;
}
