// Real H.264 and Opus through FFmpeg, so that what peers exchange can be decoded on both ends:
// encoders that produce the application's frames, decoders that count what decodes.
#pragma once

#include <rtc/common.hpp>

#include <memory>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace peertest {

struct AvDeleter {
	void operator()(AVCodecContext *context) const;
	void operator()(AVFrame *frame) const;
	void operator()(AVPacket *packet) const;
};

// A moving test picture encoded with libx264 (constrained baseline, Annex B, key frame every
// `keyInterval`); or 20 ms Opus packets of a tone.
class Encoder {
public:
	static Encoder h264(int width = 320, int height = 240, int keyInterval = 30);
	static Encoder opus();

	// The next frame's compressed data (empty while the encoder is still buffering).
	rtc::binary next();

private:
	Encoder(std::unique_ptr<AVCodecContext, AvDeleter> context, bool video);

	std::unique_ptr<AVCodecContext, AvDeleter> mContext;
	std::unique_ptr<AVFrame, AvDeleter> mFrame;
	std::unique_ptr<AVPacket, AvDeleter> mPacket;
	bool mVideo;
	long mIndex = 0;
};

// Decodes H.264 access units or Opus packets and counts the pictures / sample blocks produced.
class Decoder {
public:
	static Decoder h264();
	static Decoder opus();

	// Returns how many frames this input produced.
	int decode(const rtc::binary &data);
	int decodedFrames() const { return mDecoded; }
	int width() const;

private:
	explicit Decoder(std::unique_ptr<AVCodecContext, AvDeleter> context);

	std::unique_ptr<AVCodecContext, AvDeleter> mContext;
	std::unique_ptr<AVFrame, AvDeleter> mFrame;
	std::unique_ptr<AVPacket, AvDeleter> mPacket;
	int mDecoded = 0;
};

} // namespace peertest
