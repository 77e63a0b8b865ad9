/*
 * Encodes synthetic pictures and tones with libavcodec and returns them as one
 * korvan::EncodedFrame per packet, timed in seconds. Both encoders take the same path: open a
 * configured context, refill one reusable frame, send it, and let drain collect the packets that
 * are ready. H.264 packets pass through split_nal_units and come out with uniform four-byte start
 * codes, while Opus packets are copied unchanged. The same splitter serves the functions that list
 * or filter the NAL units of a finished access unit.
 */
#include "support/media-generator.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace duetcast_test {
namespace {

struct ContextDeleter {
	void operator()(AVCodecContext *context) const { avcodec_free_context(&context); }
};
struct FrameDeleter {
	void operator()(AVFrame *frame) const { av_frame_free(&frame); }
};
struct PacketDeleter {
	void operator()(AVPacket *packet) const { av_packet_free(&packet); }
};
using ContextPtr = std::unique_ptr<AVCodecContext, ContextDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;

void check(int result, const char *what)
{
	if (result < 0) {
		char text[AV_ERROR_MAX_STRING_SIZE] = {};
		av_strerror(result, text, sizeof(text));
		throw std::runtime_error(std::string(what) + ": " + text);
	}
}

struct NalUnit {
	size_t begin; // first byte after the start code
	size_t end;
};

// Units are offsets into data, so they mean nothing without that buffer. Example: 00 00 00 01 67
// AA 00 00 00 01 68 gives {4, 6} and {10, 11}. Bytes before the first start code belong to no
// unit.
std::vector<NalUnit> split_nal_units(const uint8_t *data, size_t size)
{
	std::vector<NalUnit> units;
	size_t i = 0;
	auto next_start = [&](size_t from, size_t &code_length) -> size_t {
		for (size_t k = from; k + 3 <= size; k++) {
			if (data[k] == 0 && data[k + 1] == 0 && data[k + 2] == 1) {
				code_length = 3;
				return k;
			}
		}
		return size;
	};
	size_t code_length = 0;
	i = next_start(0, code_length);
	while (i < size) {
		const size_t begin = i + code_length;
		size_t next_length = 0;
		size_t next = next_start(begin, next_length);
		size_t end = next;
		// A four-byte start code's leading zero belongs to the code, not to this unit.
		while (end > begin && next < size && data[end - 1] == 0)
			end--;
		// The last unit keeps any trailing zeros, since the trimming above runs only before
		// another start code.
		units.push_back({begin, end});
		i = next;
		code_length = next_length;
	}
	return units;
}

bool any_nal_unit(int)
{
	return true;
}

std::vector<std::byte> with_four_byte_start_codes(const uint8_t *data, size_t size, bool (*keep)(int type))
{
	std::vector<std::byte> out;
	for (const NalUnit &unit : split_nal_units(data, size)) {
		// The low five bits of the first byte are the unit type: 0x67 & 0x1f is 7, an SPS. An
		// empty unit has no such byte and counts as type 0.
		const int type = unit.end > unit.begin ? data[unit.begin] & 0x1f : 0;
		if (!keep(type))
			continue;
		const std::byte code[4] = {std::byte{0}, std::byte{0}, std::byte{0}, std::byte{1}};
		out.insert(out.end(), code, code + 4);
		const auto *begin = reinterpret_cast<const std::byte *>(data + unit.begin);
		out.insert(out.end(), begin, begin + (unit.end - unit.begin));
	}
	return out;
}

void drain(AVCodecContext *context, AVPacket *packet, double seconds_per_tick, std::vector<korvan::EncodedFrame> &out,
	   bool video)
{
	// One send can yield no packet or several, so this reads until the encoder wants more input
	// or, after a flush, reports the end of the stream.
	while (avcodec_receive_packet(context, packet) == 0) {
		korvan::EncodedFrame frame;
		if (video)
			frame.data = with_four_byte_start_codes(packet->data, static_cast<size_t>(packet->size),
								any_nal_unit);
		else
			frame.data.assign(reinterpret_cast<const std::byte *>(packet->data),
					  reinterpret_cast<const std::byte *>(packet->data) + packet->size);
		// pts counts ticks of the context's time base: at 30 fps, pts 45 becomes 1.5 s.
		frame.timestamp = static_cast<double>(packet->pts) * seconds_per_tick;
		frame.keyframe = video && (packet->flags & AV_PKT_FLAG_KEY);
		out.push_back(std::move(frame));
		av_packet_unref(packet);
	}
}

void fill_picture(AVFrame *frame, const VideoStreamOptions &options, int index, uint32_t &noise)
{
	const bool deep = options.pixel_format == AV_PIX_FMT_YUV420P10LE;
	for (int plane = 0; plane < 3; plane++) {
		const int w = plane ? options.width / 2 : options.width;
		const int h = plane ? options.height / 2 : options.height;
		const int flat = plane == 0 ? options.y : plane == 1 ? options.u : options.v;
		for (int row = 0; row < h; row++) {
			for (int col = 0; col < w; col++) {
				int value = flat;
				if (options.moving) {
					noise = noise * 1664525u + 1013904223u;
					// Luma stays within 40 to 182: a diagonal ramp of 0 to 127, plus 40, plus
					// noise of 0 to 15 from the top four bits. Chroma stays within 112 to 143 and
					// shifts one column per picture.
					value = plane ? 128 + ((col + index) % 32) - 16
						      : ((col + row + 4 * index) & 0xff) / 2 + 40 + (noise >> 28);
				}
				// Ten-bit samples sit in the low bits of two bytes, so the eight-bit value is
				// scaled by four: 81 becomes 324. linesize counts bytes, hence the row offset is
				// added before the cast.
				if (deep)
					reinterpret_cast<uint16_t *>(frame->data[plane] +
								     row * frame->linesize[plane])[col] =
						static_cast<uint16_t>(value << 2);
				else
					frame->data[plane][row * frame->linesize[plane] + col] =
						static_cast<uint8_t>(value);
			}
		}
	}
}

} // namespace

std::vector<korvan::EncodedFrame> encode_h264(const VideoStreamOptions &options, int frame_count)
{
	av_log_set_level(AV_LOG_ERROR); // the encoders' statistics are noise here
	const AVCodec *codec = avcodec_find_encoder_by_name("libx264");
	if (!codec)
		throw std::runtime_error("libavcodec has no libx264 encoder");
	ContextPtr context(avcodec_alloc_context3(codec));
	context->width = options.width;
	context->height = options.height;
	context->time_base = {1, options.fps};
	context->framerate = {options.fps, 1};
	context->pix_fmt = options.pixel_format;
	context->colorspace = options.colorspace;
	context->color_range = options.range;
	context->gop_size = options.keyframe_interval;
	// Without B-frames, packets leave the encoder in presentation order, so timestamps rise
	// through the result.
	context->max_b_frames = 0;
	context->thread_count = options.slices;
	if (options.bitrate_kbps > 0) {
		context->bit_rate = options.bitrate_kbps * 1000LL;
		context->rc_max_rate = context->bit_rate;
		context->rc_buffer_size = static_cast<int>(context->bit_rate);
	} else {
		av_opt_set(context->priv_data, "crf", "18", 0);
	}
	av_opt_set(context->priv_data, "preset", options.preset.c_str(), 0);
	av_opt_set(context->priv_data, "tune", "zerolatency", 0);
	if (!options.profile.empty())
		av_opt_set(context->priv_data, "profile", options.profile.c_str(), 0);
	// Private options must be set before this call. The global header flag is left unset, so
	// libx264 writes SPS and PPS into the stream itself rather than into extradata.
	check(avcodec_open2(context.get(), codec, nullptr), "open libx264");

	FramePtr frame(av_frame_alloc());
	frame->format = options.pixel_format;
	frame->width = options.width;
	frame->height = options.height;
	check(av_frame_get_buffer(frame.get(), 0), "picture buffer");
	PacketPtr packet(av_packet_alloc());

	std::vector<korvan::EncodedFrame> out;
	uint32_t noise = 12345;
	const double tick = 1.0 / options.fps;
	for (int i = 0; i < frame_count; i++) {
		// The encoder may still hold a reference to the previous picture's buffer. In that case
		// the frame gets its own copy here, so refilling it can't change a picture already sent.
		check(av_frame_make_writable(frame.get()), "writable picture");
		fill_picture(frame.get(), options, i, noise);
		frame->pts = i;
		check(avcodec_send_frame(context.get(), frame.get()), "encode picture");
		drain(context.get(), packet.get(), tick, out, true);
	}
	// A null frame starts the flush, and the drain after it collects whatever the encoder still
	// held back.
	check(avcodec_send_frame(context.get(), nullptr), "flush");
	drain(context.get(), packet.get(), tick, out, true);
	return out;
}

std::vector<korvan::EncodedFrame> encode_opus(int packet_count, int channels)
{
	av_log_set_level(AV_LOG_ERROR);
	const AVCodec *codec = avcodec_find_encoder_by_name("libopus");
	if (!codec)
		throw std::runtime_error("libavcodec has no libopus encoder");
	ContextPtr context(avcodec_alloc_context3(codec));
	context->sample_rate = 48000;
	context->sample_fmt = AV_SAMPLE_FMT_FLT;
	context->bit_rate = 96000;
	context->time_base = {1, 48000};
	av_channel_layout_default(&context->ch_layout, channels);
	check(avcodec_open2(context.get(), codec, nullptr), "open libopus");

	// Every frame must hold the number of samples the opened encoder asks for; 960 at 48 kHz are
	// 20 ms.
	const int samples = context->frame_size > 0 ? context->frame_size : 960;
	FramePtr frame(av_frame_alloc());
	frame->format = AV_SAMPLE_FMT_FLT;
	frame->nb_samples = samples;
	frame->sample_rate = 48000;
	check(av_channel_layout_copy(&frame->ch_layout, &context->ch_layout), "channel layout");
	check(av_frame_get_buffer(frame.get(), 0), "sample buffer");
	PacketPtr packet(av_packet_alloc());

	std::vector<korvan::EncodedFrame> out;
	int64_t position = 0;
	for (int i = 0; i < packet_count; i++) {
		check(av_frame_make_writable(frame.get()), "writable samples");
		auto *data = reinterpret_cast<float *>(frame->data[0]);
		for (int s = 0; s < samples; s++) {
			const float value = 0.25f * std::sin(2.0f * 3.14159265f * 440.0f *
							     static_cast<float>(position + s) / 48000.0f);
			// This sample format is interleaved: in stereo, sample 3 goes to data[6] and data[7].
			for (int c = 0; c < channels; c++)
				data[s * channels + c] = value;
		}
		frame->pts = position;
		position += samples;
		check(avcodec_send_frame(context.get(), frame.get()), "encode samples");
		drain(context.get(), packet.get(), 1.0 / 48000.0, out, false);
	}
	return out;
}

std::vector<int> nal_unit_types(const std::vector<std::byte> &access_unit)
{
	const auto *data = reinterpret_cast<const uint8_t *>(access_unit.data());
	std::vector<int> types;
	for (const NalUnit &unit : split_nal_units(data, access_unit.size()))
		types.push_back(unit.end > unit.begin ? data[unit.begin] & 0x1f : 0);
	return types;
}

std::vector<std::byte> filter_nal_units(const std::vector<std::byte> &access_unit, bool (*keep)(int type))
{
	return with_four_byte_start_codes(reinterpret_cast<const uint8_t *>(access_unit.data()), access_unit.size(),
					  keep);
}

std::vector<std::byte> without_parameter_sets(const std::vector<std::byte> &access_unit)
{
	// Types 7 and 8 are SPS and PPS. The lambda captures nothing, which lets it convert to the
	// plain function pointer.
	return filter_nal_units(access_unit, [](int type) { return type != 7 && type != 8; });
}

} // namespace duetcast_test
