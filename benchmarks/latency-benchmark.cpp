// Where a picture's delay goes, stage by stage, with both sides in one process and one clock: a
// camera-like source draws its picture's number into the picture (16 cells along the top: 15 bits
// and a parity bit), the real sender takes it through OBS's private view, obs_x264 ("high") and the
// private output into transport A, over loopback to transport B, the receiver and the remote source.
// Every hand-over is stamped where it happens and matched by the picture's number (read back from
// the pixels at the private view, the decoder's output and the picture OBS shows) or by the RTP
// timestamp (on the wire and at the receiving transport):
//   tick       drawn (async picture handed to OBS) -> OBS's render tick that took it up
//   readback   that tick -> the frame reaches the view's video thread (render, GPU read back, the
//              video frame queue in front of the encoder)
//   encode     the encoder takes the frame -> the encoder gave its packet back
//   interleave packet given back -> the private output's packet callback (OBS holds a picture until
//              it has sound of a later time)
//   send       the packet callback (packetize, protect, hand to the pacer)
//   pacer      callback returned -> the frame's last datagram handed to ICE
//   network    last datagram sent -> last datagram received
//   reassembly last datagram received -> the whole unit handed to the receiver
//   decode     unit handed over -> the decoded picture handed to OBS (obs_source_output_video)
//   present    handed to OBS -> OBS's render tick takes it up as the remote source's picture
//
// Only pictures stamped at every hand-over count; a starved machine skips many (LATENCY_DEBUG=1 in the
// environment prints how many each hand-over saw). Run it on a quiet machine.
//
// Usage: duetcast-latency-benchmark [--seconds N] [--size WxH]   (default both 1280x720 and 640x360)
//        duetcast-latency-benchmark --sync [--sync-minutes N]      (sound against picture per minute,
//                                                                   30 minutes unless told)
#include "sender-test-support.hpp"
#include "sync-sources.hpp"

#include "remote/remote-receiver.hpp"
#include "sender/obs-media-sender.hpp"
#include "support/obs-host.hpp"
#include "transport-test-support.hpp"

#include <media-io/video-io.h>
#include <obs.hpp>
#include <util/platform.h>

#include <algorithm>
#include <cmath>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr int kBits = 16, kCell = 40;
constexpr const char *kNumberedId = "duetcast_latency_numbered";
constexpr uint8_t kVideoPayloadType = 102;

// The number is 15 bits and an even-parity bit; a picture whose cells disagree reads as -1.
uint32_t code_for(uint32_t number)
{
	const uint32_t value = number & 0x7fff;
	return value | uint32_t(__builtin_parity(value)) << 15;
}

int64_t read_code(const uint8_t *luma, uint32_t linesize, uint32_t width, uint32_t height)
{
	if (!luma || width < kBits * kCell || height < kCell)
		return -1;
	uint32_t code = 0;
	for (int bit = 0; bit < kBits; bit++)
		code |= uint32_t(luma[size_t(kCell / 2) * linesize + size_t(bit) * kCell + kCell / 2] > 128) << bit;
	const uint32_t value = code & 0x7fff;
	return (code >> 15) == uint32_t(__builtin_parity(value)) ? int64_t(value) : -1;
}

// Every stamp of one picture, in os_gettime_ns; 0 when not seen.
struct Stamps {
	uint64_t drawn = 0, tick = 0, view = 0, encoded = 0, callback_in = 0, callback_out = 0, last_sent = 0,
		 last_received = 0, handed = 0, decoded = 0, shown = 0;
	bool callback_on_video_thread = false;
};

// The view's video frames reach the raw callbacks and the encoder on one thread, in the order they
// were connected: one callback before the encoder (connected with the view) and one after it.
struct Recorder {
	std::mutex mutex;
	std::map<uint32_t, Stamps> pictures;                      // by number
	std::map<int64_t, std::pair<uint64_t, uint64_t>> packets; // by pts: callback in, out
	std::map<int64_t, bool> packet_on_video_thread;
	std::map<uint32_t, uint64_t> sent, received;             // by RTP timestamp: the last datagram
	std::map<uint32_t, std::pair<uint64_t, uint64_t>> units; // by RTP timestamp: handed, decoded
	std::map<uint32_t, uint32_t> unit_numbers;               // RTP timestamp -> number read after decoding
	// A unit's last bytes pair the sender's pts with the receiver's RTP timestamp.
	std::map<uint64_t, int64_t> pts_by_tail;
	std::map<uint64_t, uint32_t> rtp_by_tail;
	std::vector<double> audio_callback_lag_ms; // audio packet's OBS time -> its callback
	std::atomic<std::thread::id> video_thread{};
	video_t *view_video = nullptr;
	obs_source_t *remote = nullptr;
	uint32_t width = 0, height = 0;

	void clear()
	{
		std::lock_guard<std::mutex> lock(mutex);
		pictures.clear();
		packets.clear();
		packet_on_video_thread.clear();
		sent.clear();
		received.clear();
		units.clear();
		unit_numbers.clear();
		pts_by_tail.clear();
		rtp_by_tail.clear();
		audio_callback_lag_ms.clear();
	}
} recorder;

thread_local int64_t current_view_number = -1;
thread_local uint64_t current_unit_handed = 0;
thread_local uint32_t current_unit_rtp = 0;

int64_t luma_code(const video_data *frame, video_t *video)
{
	const video_output_info *info = video_output_get_info(video);
	if (!info || (info->format != VIDEO_FORMAT_NV12 && info->format != VIDEO_FORMAT_I420 &&
		      info->format != VIDEO_FORMAT_I444))
		return -1;
	return read_code(frame->data[0], frame->linesize[0], info->width, info->height);
}

void view_frame_before_encoder(void *, video_data *frame)
{
	const uint64_t now = os_gettime_ns();
	recorder.video_thread = std::this_thread::get_id();
	current_view_number = luma_code(frame, recorder.view_video);
	if (current_view_number < 0)
		return;
	std::lock_guard<std::mutex> lock(recorder.mutex);
	Stamps &stamps = recorder.pictures[uint32_t(current_view_number)];
	if (stamps.view == 0) {
		stamps.view = now;
		stamps.tick = frame->timestamp;
	}
}

void view_frame_after_encoder(void *, video_data *)
{
	const uint64_t now = os_gettime_ns();
	if (current_view_number < 0)
		return;
	std::lock_guard<std::mutex> lock(recorder.mutex);
	Stamps &stamps = recorder.pictures[uint32_t(current_view_number)];
	if (stamps.encoded == 0)
		stamps.encoded = now;
	current_view_number = -1;
}

// The first bytes of an access unit's first slice, hashed: the receiving side rebuilds the start
// codes, the sender puts headers before key frames and CBR filler ends every unit alike, but the
// slice itself arrives as it was sent.
uint64_t slice_key(const void *bytes, size_t size)
{
	const auto *p = static_cast<const uint8_t *>(bytes);
	for (size_t i = 0; p && i + 3 < size; i++) {
		if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1)
			continue;
		const size_t nal = i + 3;
		const int type = p[nal] & 0x1f;
		if (type != 1 && type != 5)
			continue;
		uint64_t hash = 1469598103934665603ull;
		for (size_t j = nal; j < std::min(size, nal + 48); j++)
			hash = (hash ^ p[j]) * 1099511628211ull;
		return hash;
	}
	return 0;
}

void (*real_encoded_packet)(void *, encoder_packet *) = nullptr;

void timed_encoded_packet(void *data, encoder_packet *packet)
{
	const uint64_t in = os_gettime_ns();
	real_encoded_packet(data, packet);
	const uint64_t out = os_gettime_ns();
	if (!packet)
		return;
	std::lock_guard<std::mutex> lock(recorder.mutex);
	if (packet->type == OBS_ENCODER_VIDEO) {
		recorder.packets[packet->pts] = {in, out};
		recorder.pts_by_tail[slice_key(packet->data, packet->size)] = packet->pts;
		recorder.packet_on_video_thread[packet->pts] =
			std::this_thread::get_id() == recorder.video_thread.load();
	} else if (packet->sys_dts_usec > 0) {
		recorder.audio_callback_lag_ms.push_back(double(int64_t(in / 1000) - packet->sys_dts_usec) / 1000.0);
	}
}

// The RTP header stays in the clear under SRTP: payload type and timestamp identify a video frame.
bool video_rtp_timestamp(const void *bytes, unsigned size, uint32_t &timestamp)
{
	const auto *p = static_cast<const uint8_t *>(bytes);
	if (!p || size < 12 || (p[0] & 0xc0) != 0x80 || (p[1] & 0x7f) != kVideoPayloadType)
		return false;
	timestamp = uint32_t(p[4]) << 24 | uint32_t(p[5]) << 16 | uint32_t(p[6]) << 8 | p[7];
	return true;
}

using NiceRecv = void (*)(void *agent, unsigned stream, unsigned component, unsigned size, char *bytes, void *data);
struct RecvHook {
	NiceRecv real;
	void *data;
};
std::mutex hooks_mutex;
std::deque<RecvHook> hooks; // stable addresses; a few per run

void timed_recv(void *agent, unsigned stream, unsigned component, unsigned size, char *bytes, void *data)
{
	const auto *hook = static_cast<const RecvHook *>(data);
	uint32_t timestamp = 0;
	if (video_rtp_timestamp(bytes, size, timestamp)) {
		const uint64_t now = os_gettime_ns();
		std::lock_guard<std::mutex> lock(recorder.mutex);
		recorder.received[timestamp] = now;
	}
	hook->real(agent, stream, component, size, bytes, hook->data);
}

} // namespace

extern "C" {
void __real_obs_register_output_s(const obs_output_info *info, size_t size);
void __wrap_obs_register_output_s(const obs_output_info *info, size_t size)
{
	obs_output_info timed = *info;
	// The video output, and the sound output where the sound has one of its own (both share the
	// callback).
	if (std::string(info->id).rfind("korvan_duetcast_", 0) == 0) {
		real_encoded_packet = info->encoded_packet;
		timed.encoded_packet = timed_encoded_packet;
	}
	__real_obs_register_output_s(&timed, size);
}

// The sender's private view: the first raw callback goes in before the encoder connects.
video_t *__real_obs_view_add(obs_view_t *view);
video_t *__wrap_obs_view_add(obs_view_t *view)
{
	video_t *video = __real_obs_view_add(view);
	if (video) {
		recorder.view_video = video;
		video_output_connect(video, nullptr, view_frame_before_encoder, nullptr);
	}
	return video;
}

// A key frame restarts the video output, which connects its encoder anew, after the second raw
// callback: that one moves back behind it.
bool __real_obs_output_start(obs_output_t *output);
bool __wrap_obs_output_start(obs_output_t *output)
{
	const bool started = __real_obs_output_start(output);
	if (started && recorder.view_video && std::string(obs_output_get_id(output)) == "korvan_duetcast_output") {
		video_output_disconnect(recorder.view_video, view_frame_after_encoder, nullptr);
		video_output_connect(recorder.view_video, nullptr, view_frame_after_encoder, nullptr);
	}
	return started;
}

void __real_obs_view_remove(obs_view_t *view);
void __wrap_obs_view_remove(obs_view_t *view)
{
	if (recorder.view_video) {
		video_output_disconnect(recorder.view_video, view_frame_after_encoder, nullptr);
		video_output_disconnect(recorder.view_video, view_frame_before_encoder, nullptr);
		recorder.view_video = nullptr;
	}
	__real_obs_view_remove(view);
}

void __real_obs_source_output_video(obs_source_t *source, const obs_source_frame *frame);
void __wrap_obs_source_output_video(obs_source_t *source, const obs_source_frame *frame)
{
	if (frame && source == recorder.remote && current_unit_handed != 0) {
		const int64_t number = read_code(frame->data[0], frame->linesize[0], frame->width, frame->height);
		const uint64_t now = os_gettime_ns();
		std::lock_guard<std::mutex> lock(recorder.mutex);
		recorder.units[current_unit_rtp] = {current_unit_handed, now};
		if (number >= 0)
			recorder.unit_numbers[current_unit_rtp] = uint32_t(number);
	}
	__real_obs_source_output_video(source, frame);
}

int __real_nice_agent_send(void *agent, unsigned stream, unsigned component, unsigned size, const char *bytes);
int __wrap_nice_agent_send(void *agent, unsigned stream, unsigned component, unsigned size, const char *bytes)
{
	const int result = __real_nice_agent_send(agent, stream, component, size, bytes);
	uint32_t timestamp = 0;
	if (video_rtp_timestamp(bytes, size, timestamp)) {
		const uint64_t now = os_gettime_ns();
		std::lock_guard<std::mutex> lock(recorder.mutex);
		recorder.sent[timestamp] = now;
	}
	return result;
}

void __real_nice_agent_attach_recv(void *agent, unsigned stream, unsigned component, void *context, NiceRecv func,
				   void *data);
void __wrap_nice_agent_attach_recv(void *agent, unsigned stream, unsigned component, void *context, NiceRecv func,
				   void *data)
{
	if (!func) {
		__real_nice_agent_attach_recv(agent, stream, component, context, func, data);
		return;
	}
	RecvHook *hook = nullptr;
	{
		std::lock_guard<std::mutex> lock(hooks_mutex);
		hook = &hooks.emplace_back(RecvHook{func, data});
	}
	__real_nice_agent_attach_recv(agent, stream, component, context, timed_recv, hook);
}
}

namespace {

// The moving test pattern with the picture's number over its top edge.
void register_numbered_source()
{
	duetcast_test::register_generated_source(
		kNumberedId, "Numbered pictures", OBS_SOURCE_ASYNC_VIDEO, [](obs_data_t *settings) {
			duetcast_test::Generator numbered;
			numbered.width = uint32_t(obs_data_get_int(settings, "width"));
			numbered.height = uint32_t(obs_data_get_int(settings, "height"));
			numbered.paint = [](duetcast_test::I420Picture &picture, uint64_t n, uint64_t timestamp_ns) {
				static const std::vector<duetcast_test::Yuv> bars(
					std::begin(duetcast_sender_test::kPatternBars),
					std::end(duetcast_sender_test::kPatternBars));
				duetcast_test::paint_pattern(picture, bars, n);
				const uint32_t code = code_for(uint32_t(n));
				for (int bit = 0; bit < kBits; bit++)
					for (int row = 0; row < kCell; row++)
						std::fill_n(
							&picture.y[size_t(row) * picture.width + size_t(bit) * kCell],
							kCell, uint8_t((code >> bit) & 1 ? 235 : 16));
				std::lock_guard<std::mutex> lock(recorder.mutex);
				recorder.pictures[uint32_t(n & 0x7fff)].drawn = timestamp_ns;
			};
			return numbered;
		});
}

// Notes when OBS takes each new picture up as the remote source's current frame.
class ShownPictures {
public:
	explicit ShownPictures(obs_source_t *source)
	    : watch(
		      source, [](const obs_source_frame &frame) { note(frame); },
		      duetcast_test::FrameWatch::Report::NewTimestamps, 1ms)
	{
	}

private:
	static void note(const obs_source_frame &frame)
	{
		const uint64_t now = os_gettime_ns();
		const int64_t number = read_code(frame.data[0], frame.linesize[0], frame.width, frame.height);
		if (number < 0)
			return;
		std::lock_guard<std::mutex> lock(recorder.mutex);
		Stamps &stamps = recorder.pictures[uint32_t(number)];
		if (stamps.shown == 0)
			stamps.shown = now;
	}

	duetcast_test::FrameWatch watch;
};

double percentile(std::vector<double> values, double p)
{
	if (values.empty())
		return -1;
	std::sort(values.begin(), values.end());
	return values[std::min(values.size() - 1, size_t(p * double(values.size())))];
}

std::string load_average()
{
	char text[64] = {};
	if (FILE *file = std::fopen("/proc/loadavg", "r")) {
		if (!std::fgets(text, sizeof(text), file))
			text[0] = 0;
		std::fclose(file);
	}
	std::string load(text);
	const size_t third = load.find(' ', load.find(' ', load.find(' ') + 1) + 1);
	return load.substr(0, third);
}

// The most common value, for offsets that hold for every pair but a few.
int64_t mode(const std::vector<int64_t> &values)
{
	std::map<int64_t, int> counts;
	for (int64_t value : values)
		counts[value]++;
	int64_t best = 0;
	int best_count = 0;
	for (const auto &[value, count] : counts)
		if (count > best_count) {
			best = value;
			best_count = count;
		}
	return best;
}

// Joins the stamps gathered by number, pts and RTP timestamp into one record per picture.
void join_records()
{
	std::lock_guard<std::mutex> lock(recorder.mutex);
	std::map<int64_t, uint32_t> rtp_by_pts;
	for (const auto &[tail, pts] : recorder.pts_by_tail)
		if (const auto rtp = recorder.rtp_by_tail.find(tail); rtp != recorder.rtp_by_tail.end())
			rtp_by_pts[pts] = rtp->second;
	// The number the decoder read back gives pts -> number.
	std::vector<int64_t> offsets;
	for (const auto &[pts, rtp] : rtp_by_pts)
		if (const auto number = recorder.unit_numbers.find(rtp); number != recorder.unit_numbers.end())
			offsets.push_back(int64_t(number->second) - pts);
	const int64_t offset = mode(offsets);
	if (getenv("LATENCY_DEBUG"))
		std::fprintf(stderr,
			     "tails: %zu sent, %zu received, %zu paired, %zu numbers, %zu offsets, offset %lld\n",
			     recorder.pts_by_tail.size(), recorder.rtp_by_tail.size(), rtp_by_pts.size(),
			     recorder.unit_numbers.size(), offsets.size(), (long long)offset);

	for (const auto &[pts, times] : recorder.packets) {
		const int64_t number = pts + offset;
		if (number < 0)
			continue;
		Stamps &stamps = recorder.pictures[uint32_t(number & 0x7fff)];
		stamps.callback_in = times.first;
		stamps.callback_out = times.second;
		stamps.callback_on_video_thread = recorder.packet_on_video_thread[pts];
		const auto paired = rtp_by_pts.find(pts);
		if (paired == rtp_by_pts.end())
			continue;
		const uint32_t rtp = paired->second;
		if (const auto sent = recorder.sent.find(rtp); sent != recorder.sent.end())
			stamps.last_sent = sent->second;
		if (const auto got = recorder.received.find(rtp); got != recorder.received.end())
			stamps.last_received = got->second;
		if (const auto unit = recorder.units.find(rtp); unit != recorder.units.end()) {
			stamps.handed = unit->second.first;
			stamps.decoded = unit->second.second;
		}
	}
}

struct StageFigures {
	std::vector<double> tick, readback, encode, interleave, send, pacer, network, reassembly, decode, present,
		total;
	size_t complete = 0, held = 0;
};

StageFigures stage_figures()
{
	join_records();
	StageFigures f;
	std::lock_guard<std::mutex> lock(recorder.mutex);
	if (getenv("LATENCY_DEBUG")) {
		size_t seen[11] = {};
		for (const auto &[number, s] : recorder.pictures) {
			const uint64_t stamps[11] = {
				s.drawn,  s.tick,    s.view,  s.encoded, s.callback_in, s.last_sent, s.last_received,
				s.handed, s.decoded, s.shown, 0};
			for (int i = 0; i < 10; i++)
				seen[i] += stamps[i] != 0;
		}
		std::fprintf(stderr,
			     "stamped: drawn %zu tick %zu view %zu encoded %zu callback %zu sent %zu received %zu "
			     "handed %zu decoded %zu shown %zu\n",
			     seen[0], seen[1], seen[2], seen[3], seen[4], seen[5], seen[6], seen[7], seen[8], seen[9]);
	}
	const auto ms = [](uint64_t from, uint64_t to) { return (double(int64_t(to - from))) / 1e6; };
	for (const auto &[number, s] : recorder.pictures) {
		if (!s.drawn || !s.tick || !s.view || !s.encoded || !s.callback_in || !s.last_sent ||
		    !s.last_received || !s.handed || !s.decoded || !s.shown)
			continue;
		f.complete++;
		// A packet sent from inside the encoder's call is done when the callback starts; one OBS held
		// back for sound was done when the encoder's call returned.
		const bool held =
			!(s.callback_on_video_thread && s.callback_in >= s.view && s.callback_in <= s.encoded);
		const uint64_t encoded = held ? s.encoded : s.callback_in;
		f.held += held;
		f.tick.push_back(ms(s.drawn, s.tick));
		f.readback.push_back(ms(s.tick, s.view));
		f.encode.push_back(ms(s.view, encoded));
		f.interleave.push_back(ms(encoded, s.callback_in));
		f.send.push_back(ms(s.callback_in, s.callback_out));
		f.pacer.push_back(ms(s.callback_out, s.last_sent));
		f.network.push_back(ms(s.last_sent, s.last_received));
		f.reassembly.push_back(ms(s.last_received, s.handed));
		f.decode.push_back(ms(s.handed, s.decoded));
		f.present.push_back(ms(s.decoded, s.shown));
		f.total.push_back(ms(s.drawn, s.shown));
	}
	return f;
}

void print_stages(const char *size_label, const StageFigures &f, size_t drawn)
{
	std::printf("%s, x264 \"high\", %zu drawn, %zu followed through every stage (%zu held by OBS for sound), "
		    "load %s:\n",
		    size_label, drawn, f.complete, f.held, load_average().c_str());
	std::printf("  %-11s %8s %8s %8s\n", "stage (ms)", "p50", "p90", "max");
	const std::pair<const char *, const std::vector<double> *> rows[] = {
		{"tick", &f.tick},       {"readback", &f.readback},
		{"encode", &f.encode},   {"interleave", &f.interleave},
		{"send", &f.send},       {"pacer", &f.pacer},
		{"network", &f.network}, {"reassembly", &f.reassembly},
		{"decode", &f.decode},   {"present", &f.present},
		{"total", &f.total},
	};
	for (const auto &[name, values] : rows)
		std::printf("  %-11s %8.1f %8.1f %8.1f\n", name, percentile(*values, 0.5), percentile(*values, 0.9),
			    percentile(*values, 1.0));
	std::vector<double> audio;
	{
		std::lock_guard<std::mutex> lock(recorder.mutex);
		audio = recorder.audio_callback_lag_ms;
	}
	std::printf("  audio packet's OBS time -> its callback: p50 %.1f ms, p90 %.1f ms\n", percentile(audio, 0.5),
		    percentile(audio, 0.9));
}

// Two transports linked on loopback and wired as the dock wires them: the path's estimate sets the
// encoder's rate, and a broken picture asks the sender for a key frame. The sender is driven from
// the thread that calls run_for alone.
struct Link {
	korvan::test::LinkedPair pair;
	std::atomic<uint32_t> target_bps{0};
	std::atomic<bool> key_frame_asked{false};

	// on_unit runs on the receiving transport's thread before each video unit is decoded.
	explicit Link(std::function<void(const korvan::EncodedFrame &)> on_unit = {})
	{
		pair.a.set_target_bitrate_handler([this](uint32_t bitrate) { target_bps = bitrate; });
		pair.a.set_key_frame_request_handler([this] { key_frame_asked = true; });
		pair.b.set_video_frame_handler([this, on_unit](korvan::EncodedFrame frame) {
			if (on_unit)
				on_unit(frame);
			if (decode_remote_video_frame(std::move(frame)))
				pair.b.request_key_frame();
		});
		pair.b.set_audio_frame_handler(
			[](korvan::EncodedFrame frame) { on_remote_audio_frame(std::move(frame)); });
	}

	bool connect()
	{
		pair.start_and_offer();
		return pair.wait_connected() && pair.wait_tracks_open();
	}

	void run_for(korvan::ObsMediaSender &sender, std::chrono::milliseconds length)
	{
		for (const auto end = std::chrono::steady_clock::now() + length;
		     std::chrono::steady_clock::now() < end;) {
			std::this_thread::sleep_for(50ms);
			if (const uint32_t bitrate = target_bps.exchange(0))
				sender.apply_target_bitrate(bitrate);
			if (key_frame_asked.exchange(false))
				sender.force_key_frame();
		}
	}
};

bool switch_video_size(uint32_t width, uint32_t height)
{
	obs_video_info video = {};
	obs_get_video_info(&video);
	video.base_width = video.output_width = width;
	video.base_height = video.output_height = height;
	return obs_reset_video(&video) == OBS_VIDEO_SUCCESS;
}

// One size: the numbered source through the whole road for the given time.
bool measure_size(uint32_t width, uint32_t height, int seconds)
{
	char size_label[32];
	std::snprintf(size_label, sizeof(size_label), "%ux%u", width, height);
	if (!switch_video_size(width, height)) {
		std::fprintf(stderr, "cannot switch OBS to %s\n", size_label);
		return false;
	}
	OBSDataAutoRelease settings = obs_data_create();
	obs_data_set_int(settings, "width", width);
	obs_data_set_int(settings, "height", height);
	OBSSourceAutoRelease numbered = obs_source_create(kNumberedId, "numbered", settings, nullptr);
	OBSSourceAutoRelease tone = duetcast_sender_test::create_tone_source("tone");
	OBSSourceAutoRelease remote = duetcast_sender_test::create_remote_source();
	recorder.remote = remote;

	Link link([](const korvan::EncodedFrame &frame) {
		current_unit_handed = os_gettime_ns();
		current_unit_rtp = uint32_t(llround(frame.timestamp * 90000.0));
		std::lock_guard<std::mutex> lock(recorder.mutex);
		recorder.rtp_by_tail[slice_key(frame.data.data(), frame.data.size())] = current_unit_rtp;
	});
	if (!link.connect()) {
		std::fprintf(stderr, "the transports did not connect\n");
		return false;
	}

	bool ok = false;
	{
		ShownPictures shown(remote);
		korvan::ObsMediaSender sender;
		sender.set_sources("numbered", "tone");
		sender.set_encoder("obs_x264");
		if (sender.start(&link.pair.a)) {
			link.run_for(sender, 1s); // past the start
			recorder.clear();
			link.run_for(sender, std::chrono::seconds(seconds));
			sender.stop();
			std::this_thread::sleep_for(300ms);
			size_t drawn = 0;
			{
				std::lock_guard<std::mutex> lock(recorder.mutex);
				for (const auto &entry : recorder.pictures)
					drawn += entry.second.drawn != 0;
			}
			print_stages(size_label, stage_figures(), drawn);
			ok = true;
		} else {
			std::fprintf(stderr, "the sender did not start\n");
		}
	}
	recorder.remote = nullptr;
	recorder.clear();
	return ok;
}

// Sound against picture over a long link, minute by minute, so that drift shows.
bool measure_sync(int minutes)
{
	using namespace duetcast_sender_test;
	// The size the two-OBS runs use, which this machine renders at its rate.
	if (!switch_video_size(640, 360)) {
		std::fprintf(stderr, "cannot switch OBS to 640x360\n");
		return false;
	}
	register_sync_sources();
	OBSSourceAutoRelease flash = obs_source_create(kFlashSourceId, "flash", nullptr, nullptr);
	OBSSourceAutoRelease beep = obs_source_create(kBeepSourceId, "beep", nullptr, nullptr);
	OBSSourceAutoRelease remote = create_remote_source();
	obs_set_output_source(1, remote);
	bool ok = false;
	{
		SyncWatcher watcher(remote);
		Link link;
		korvan::ObsMediaSender sender;
		sender.set_sources("flash", "beep");
		sender.set_encoder("obs_x264");
		if (!link.connect() || !sender.start(&link.pair.a)) {
			std::fprintf(stderr, "the link did not start\n");
		} else {
			std::printf("sound against picture at the remote source, 640x360, per minute (ms, sound later "
				    "positive):\n");
			std::printf("  %6s %6s %8s %8s %8s  %s\n", "minute", "pairs", "median", "min", "max", "load");
			std::fflush(stdout);
			std::vector<double> medians;
			uint64_t from = os_gettime_ns();
			for (int minute = 1; minute <= minutes; minute++) {
				link.run_for(sender, 60s);
				const uint64_t to = os_gettime_ns();
				std::vector<double> offsets =
					sync_offsets_ms(watcher.flashes(), watcher.beeps(), from, to);
				from = to;
				std::sort(offsets.begin(), offsets.end());
				if (offsets.empty()) {
					std::printf("  %6d %6d %8s %8s %8s  %s\n", minute, 0, "-", "-", "-",
						    load_average().c_str());
				} else {
					medians.push_back(percentile(offsets, 0.5));
					std::printf("  %6d %6zu %8.1f %8.1f %8.1f  %s\n", minute, offsets.size(),
						    medians.back(), offsets.front(), offsets.back(),
						    load_average().c_str());
				}
				std::fflush(stdout);
			}
			sender.stop();
			if (medians.size() >= 2)
				std::printf("drift, last minute's median minus the first's: %.1f ms over %d minutes\n",
					    medians.back() - medians.front(), minutes);
			std::printf("OBS's audio buffering raised for the remote source: %zu times\n",
				    count_log_lines("(source: remote)"));
			ok = true;
		}
	}
	obs_set_output_source(1, nullptr);
	return ok;
}

} // namespace

int main(int argc, char **argv)
{
	using namespace duetcast_sender_test;
	int seconds = 10, sync_minutes = 0;
	std::vector<std::pair<uint32_t, uint32_t>> sizes = {{1280, 720}, {640, 360}};
	for (int i = 1; i < argc; i++) {
		const std::string option = argv[i];
		const char *value = i + 1 < argc ? argv[i + 1] : "";
		uint32_t width = 0, height = 0;
		if (option == "--sync") {
			sync_minutes = 30;
		} else if (option == "--seconds" && *value) {
			seconds = std::max(2, std::atoi(value));
			i++;
		} else if (option == "--sync-minutes" && *value) {
			sync_minutes = std::max(1, std::atoi(value));
			i++;
		} else if (option == "--size" && std::sscanf(value, "%ux%u", &width, &height) == 2 &&
			   width >= kBits * kCell && height >= 2 * kCell) {
			sizes = {{width, height}};
			i++;
		} else {
			std::fprintf(stderr, "usage: %s [--seconds N] [--size WxH] | --sync | --sync-minutes N\n",
				     argv[0]);
			return 2;
		}
	}

	duetcast_test::set_log_echo(false);
	std::string error;
	if (!start_sender_obs(error)) {
		std::fprintf(stderr, "%s\n", error.c_str());
		return 1;
	}
	int status = 0;
	if (sync_minutes > 0) {
		status = measure_sync(sync_minutes) ? 0 : 1;
	} else {
		register_numbered_source();
		for (const auto &[width, height] : sizes)
			if (!measure_size(width, height, seconds))
				status = 1;
	}
	obs_wait_for_destroy_queue();
	const long leaked = stop_sender_obs();
	if (leaked != 0) {
		std::fprintf(stderr, "libobs allocations left: %ld\n", leaked);
		status = 1;
	}
	return status;
}
