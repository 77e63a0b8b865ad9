// Owning handles for the FFmpeg objects the decoder keeps.
#pragma once

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace korvan {

// Drops one reference, not the bytes: memory that a packet or the decoder still references lives
// on until the last reference goes.
struct BufferDeleter {
	// The FFmpeg call nulls the pointer whose address it gets; here that is only the by-value
	// parameter, and unique_ptr clears its own.
	void operator()(AVBufferRef *buffer) const { av_buffer_unref(&buffer); }
};
struct CodecContextDeleter {
	void operator()(AVCodecContext *context) const { avcodec_free_context(&context); }
};
struct FrameDeleter {
	void operator()(AVFrame *frame) const { av_frame_free(&frame); }
};
struct PacketDeleter {
	void operator()(AVPacket *packet) const { av_packet_free(&packet); }
};
// sws_freeContext takes the plain pointer, so nothing is nulled.
struct ScalerDeleter {
	void operator()(SwsContext *scaler) const { sws_freeContext(scaler); }
};

using BufferPtr = std::unique_ptr<AVBufferRef, BufferDeleter>;
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using ScalerPtr = std::unique_ptr<SwsContext, ScalerDeleter>;

} // namespace korvan
