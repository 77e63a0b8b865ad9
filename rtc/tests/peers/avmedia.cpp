/*
 * Produces real H.264 and Opus data from a synthetic moving picture or a 440 Hz tone, and decodes
 * such data to count the frames that come out. The named factories configure an FFmpeg context
 * through openContext, which throws if the codec is absent or does not open, and pass it to a
 * constructor that allocates one frame and one packet for reuse. Calls to next() then advance a
 * shared index that drives both the content and the timestamps, so successive calls form one
 * continuous stream.
 */
#include "avmedia.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>

namespace peertest {

// The FFmpeg free functions take the address of a pointer and null it. That clears just the local
// parameter here, which is enough because the unique_ptr has already given it up.
void AvDeleter::operator()(AVCodecContext *context) const
{
	avcodec_free_context(&context);
}
void AvDeleter::operator()(AVFrame *frame) const
{
	av_frame_free(&frame);
}
void AvDeleter::operator()(AVPacket *packet) const
{
	av_packet_free(&packet);
}

namespace {

// The configure callback runs between allocation and opening, since codec settings must be in
// place before avcodec_open2. The name is used for error messages alone.
std::unique_ptr<AVCodecContext, AvDeleter> openContext(const AVCodec *codec, const char *name,
						       const std::function<void(AVCodecContext *)> &configure)
{
	av_log_set_level(AV_LOG_ERROR);
	if (!codec)
		throw std::runtime_error(std::string("FFmpeg has no ") + name);
	std::unique_ptr<AVCodecContext, AvDeleter> context(avcodec_alloc_context3(codec));
	configure(context.get());
	if (avcodec_open2(context.get(), codec, nullptr) < 0)
		throw std::runtime_error(std::string("Unable to open ") + name);
	return context;
}

} // namespace

// Needs an opened context: an audio encoder's frame_size is set by opening it. The format and
// dimensions must be on the frame before av_frame_get_buffer, which sizes the buffers from them.
Encoder::Encoder(std::unique_ptr<AVCodecContext, AvDeleter> context, bool video)
    : mContext(std::move(context)), mFrame(av_frame_alloc()), mPacket(av_packet_alloc()), mVideo(video)
{
	if (mVideo) {
		mFrame->format = mContext->pix_fmt;
		mFrame->width = mContext->width;
		mFrame->height = mContext->height;
	} else {
		mFrame->format = mContext->sample_fmt;
		mFrame->nb_samples = mContext->frame_size;
		av_channel_layout_copy(&mFrame->ch_layout, &mContext->ch_layout);
		mFrame->sample_rate = mContext->sample_rate;
	}
	av_frame_get_buffer(mFrame.get(), 0);
}

Encoder Encoder::h264(int width, int height, int keyInterval)
{
	auto context = openContext(avcodec_find_encoder_by_name("libx264"), "libx264", [&](AVCodecContext *c) {
		c->width = width;
		c->height = height;
		c->pix_fmt = AV_PIX_FMT_YUV420P;
		c->time_base = {1, 30};
		c->framerate = {30, 1};
		c->gop_size = keyInterval;
		// B-frames depend on later pictures and would delay output past the call that supplied the
		// picture.
		c->max_b_frames = 0;
		c->bit_rate = 500000;
		c->profile = FF_PROFILE_H264_CONSTRAINED_BASELINE;
		c->level = 31;
		av_opt_set(c->priv_data, "preset", "ultrafast", 0);
		av_opt_set(c->priv_data, "tune", "zerolatency", 0);
		// repeat SPS/PPS before every key frame, as a live source does
		av_opt_set(c->priv_data, "x264-params", "repeat-headers=1:annexb=1", 0);
	});
	return Encoder(std::move(context), true);
}

Encoder Encoder::opus()
{
	auto context = openContext(avcodec_find_encoder_by_name("libopus"), "libopus", [](AVCodecContext *c) {
		// The rate, the interleaved 16-bit format and the two channels are also assumed by the
		// sample loop in next(), so they have to change together.
		c->sample_rate = 48000;
		c->sample_fmt = AV_SAMPLE_FMT_S16;
		av_channel_layout_default(&c->ch_layout, 2);
		c->bit_rate = 64000;
		c->time_base = {1, 48000};
	});
	return Encoder(std::move(context), false);
}

rtc::binary Encoder::next()
{
	// The encoder may still hold a reference to the previous frame's buffer; this makes a private
	// copy in that case, so that the writes below do not alter it.
	av_frame_make_writable(mFrame.get());
	if (mVideo) {
		// Rows are addressed through linesize, which can be wider than the picture because of
		// alignment. Values wrap at 256.
		for (int y = 0; y < mFrame->height; ++y)
			for (int x = 0; x < mFrame->width; ++x)
				mFrame->data[0][y * mFrame->linesize[0] + x] = uint8_t(x + y + mIndex * 3);
		// In YUV420P the two chroma planes have half the width and height.
		for (int p = 1; p < 3; ++p)
			for (int y = 0; y < mFrame->height / 2; ++y)
				for (int x = 0; x < mFrame->width / 2; ++x)
					mFrame->data[p][y * mFrame->linesize[p] + x] = uint8_t(128 + p * 20 + mIndex);
		mFrame->pts = mIndex;
	} else {
		auto *samples = reinterpret_cast<int16_t *>(mFrame->data[0]);
		for (int i = 0; i < mFrame->nb_samples; ++i) {
			// The phase uses the sample position in the whole stream, so the tone runs on without
			// a jump between frames.
			auto v = int16_t(8000 *
					 std::sin(2 * M_PI * 440 * double(mIndex * mFrame->nb_samples + i) / 48000));
			samples[2 * i] = samples[2 * i + 1] = v;
		}
		mFrame->pts = mIndex * mFrame->nb_samples;
	}
	++mIndex;
	rtc::binary out;
	if (avcodec_send_frame(mContext.get(), mFrame.get()) < 0)
		return out;
	// One frame may yield no packet or several, so output is drained until the encoder has no more
	// and joined into one buffer. The result can be empty.
	while (avcodec_receive_packet(mContext.get(), mPacket.get()) == 0) {
		auto *data = reinterpret_cast<const std::byte *>(mPacket->data);
		out.insert(out.end(), data, data + mPacket->size);
		av_packet_unref(mPacket.get());
	}
	return out;
}

Decoder::Decoder(std::unique_ptr<AVCodecContext, AvDeleter> context)
    : mContext(std::move(context)), mFrame(av_frame_alloc()), mPacket(av_packet_alloc())
{
}

Decoder Decoder::h264()
{
	return Decoder(openContext(avcodec_find_decoder(AV_CODEC_ID_H264), "H.264 decoder", [](AVCodecContext *) {}));
}

Decoder Decoder::opus()
{
	return Decoder(openContext(avcodec_find_decoder(AV_CODEC_ID_OPUS), "Opus decoder", [](AVCodecContext *c) {
		c->sample_rate = 48000;
		av_channel_layout_default(&c->ch_layout, 2);
	}));
}

int Decoder::decode(const rtc::binary &data)
{
	// An empty packet would tell the decoder that the stream has ended, after which it takes no
	// more data.
	if (data.empty())
		return 0;
	// Allocates the buffer with the zeroed padding that FFmpeg decoders require behind the data,
	// so the input is copied instead of pointed to.
	av_new_packet(mPacket.get(), int(data.size()));
	std::copy(data.begin(), data.end(), reinterpret_cast<std::byte *>(mPacket->data));
	int produced = 0;
	if (avcodec_send_packet(mContext.get(), mPacket.get()) == 0)
		while (avcodec_receive_frame(mContext.get(), mFrame.get()) == 0) {
			++produced;
			av_frame_unref(mFrame.get());
		}
	av_packet_unref(mPacket.get());
	mDecoded += produced;
	return produced;
}

int Decoder::width() const
{
	// Not configured by h264(); the decoder takes it from the stream, so it is meaningful after a
	// picture has been decoded.
	return mContext->width;
}

} // namespace peertest
