// Receive-side cost against FFmpeg's own: 1080p30 H.264 at 12 Mb/s, once as x264's High profile and
// once as the constrained baseline OBS's x264 sends with the plug-in's settings, both with several
// slices per picture as zerolatency writes them, delivered in real time with Opus through the
// module's fan-out into a remote source. In the same run the very same access units go to two plain
// libavcodec decoders, one opened with the module's options and one single-threaded; the three
// decodes of a unit follow each other in a rotating order, so the machine's load falls on all alike.
//
// Per stream it prints p50/p99/max of the time per access unit (for the module: decode and present,
// the time spent inside on_remote_video_frame), the CPU per media second and per picture (the
// delivering thread's CPU inside the calls plus the CPU of the decoder's own slice threads, whose
// share is shown; libobs's threads, which upload and draw the picture, are not counted), the
// delivering thread's minor page faults per picture, and the ratios between them.
//
// Usage: duetcast-decode-benchmark [--seconds N] [--slices N]
#include "remote/decoder-formats.hpp"
#include "remote/ffmpeg-handles.hpp"
#include "support/media-generator.hpp"
#include "support/module-hooks.hpp"
#include "support/obs-host.hpp"

#include <obs.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

namespace {

using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> values, double fraction)
{
	if (values.empty())
		return 0.0;
	std::sort(values.begin(), values.end());
	const size_t index = std::min(values.size() - 1, static_cast<size_t>(fraction * (values.size() - 1) + 0.5));
	return values[index];
}

double thread_cpu_seconds()
{
	timespec now = {};
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
	return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
}

// Minor page faults of the calling thread: first touches of freshly mapped memory.
long thread_page_faults()
{
	rusage usage = {};
	getrusage(RUSAGE_THREAD, &usage);
	return usage.ru_minflt;
}

// The process's threads, to tell which ones a decoder started.
std::set<std::string> thread_ids()
{
	std::set<std::string> ids;
	for (const auto &entry : std::filesystem::directory_iterator("/proc/self/task"))
		ids.insert(entry.path().filename().string());
	return ids;
}

std::set<std::string> threads_started_since(const std::set<std::string> &before)
{
	std::set<std::string> started;
	for (const std::string &id : thread_ids())
		if (!before.count(id))
			started.insert(id);
	return started;
}

// CPU seconds the threads have run so far (the first field of schedstat, in nanoseconds).
double threads_cpu_seconds(const std::set<std::string> &ids)
{
	double total = 0.0;
	for (const std::string &id : ids) {
		std::ifstream schedstat("/proc/self/task/" + id + "/schedstat");
		unsigned long long ns = 0;
		if (schedstat >> ns)
			total += ns / 1e9;
	}
	return total;
}

// What one way of decoding cost over a stream.
struct Cost {
	std::vector<double> call_ms;
	double calling_thread_cpu = 0.0;
	std::set<std::string> own_threads;
	double own_threads_cpu_start = 0.0;
	uint64_t pictures = 0;
	long page_faults = 0;

	template <typename Decode> void measure(Decode decode)
	{
		const long faults_before = thread_page_faults();
		const double cpu_before = thread_cpu_seconds();
		const auto before = Clock::now();
		decode();
		call_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - before).count());
		calling_thread_cpu += thread_cpu_seconds() - cpu_before;
		page_faults += thread_page_faults() - faults_before;
	}
	double own_threads_cpu() const { return threads_cpu_seconds(own_threads) - own_threads_cpu_start; }
	double cpu_seconds() const { return calling_thread_cpu + own_threads_cpu(); }
};

// A plain libavcodec H.264 decoder fed as FFmpeg's own tools feed it: each access unit read into a
// new padded packet, as a demuxer does, and sent with its reference. Pictures are only counted.
class PlainDecoder {
public:
	explicit PlainDecoder(bool module_options)
	{
		const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
		context.reset(avcodec_alloc_context3(codec));
		if (module_options) {
			set_video_decoder_options(*context);
		} else {
			context->flags |= AV_CODEC_FLAG_LOW_DELAY;
			context->thread_count = 1;
		}
		if (avcodec_open2(context.get(), codec, nullptr) < 0)
			context.reset();
	}
	bool opened() const { return context != nullptr; }

	uint64_t decode(const korvan::EncodedFrame &unit)
	{
		if (av_new_packet(packet.get(), static_cast<int>(unit.data.size())) < 0)
			return 0;
		std::memcpy(packet->data, unit.data.data(), unit.data.size());
		uint64_t pictures = 0;
		if (avcodec_send_packet(context.get(), packet.get()) >= 0)
			while (avcodec_receive_frame(context.get(), frame.get()) == 0)
				pictures++;
		av_packet_unref(packet.get());
		return pictures;
	}

private:
	korvan::CodecContextPtr context;
	korvan::FramePtr frame{av_frame_alloc()};
	korvan::PacketPtr packet{av_packet_alloc()};
};

int slices_per_picture(const korvan::EncodedFrame &unit)
{
	const auto types = duetcast_test::nal_unit_types(unit.data);
	return static_cast<int>(
		std::count_if(types.begin(), types.end(), [](int type) { return type == 1 || type == 5; }));
}

struct StreamCase {
	const char *name;
	const char *profile;
};

bool run_stream(const StreamCase &stream, int seconds, int slices, const std::vector<korvan::EncodedFrame> &audio,
		const DuetcastTestHooks &hooks)
{
	duetcast_test::VideoStreamOptions options;
	options.width = 1920;
	options.height = 1080;
	options.bitrate_kbps = 12000;
	options.moving = true;
	options.preset = "veryfast";
	options.profile = stream.profile;
	options.slices = slices;
	std::printf("\n%s: encoding %d s of 1920x1080p30 at 12 Mb/s ...\n", stream.name, seconds);
	std::fflush(stdout);
	const auto video = duetcast_test::encode_h264(options, seconds * options.fps);
	size_t video_bytes = 0;
	for (const auto &frame : video)
		video_bytes += frame.data.size();
	std::printf("%s: %zu access units, %.2f Mb/s, %d slices per picture\n", stream.name, video.size(),
		    video_bytes * 8.0 / seconds / 1e6, video.empty() ? 0 : slices_per_picture(video.front()));

	// Each decoder's threads are the ones that appear while it opens.
	Cost module, same_options, one_thread;
	auto known = thread_ids();
	OBSSourceAutoRelease source = obs_source_create("korvan_duetcast_remote", stream.name, nullptr, nullptr);
	module.own_threads = threads_started_since(known);
	known = thread_ids();
	PlainDecoder plain(true);
	same_options.own_threads = threads_started_since(known);
	PlainDecoder single(false);
	if (!source || !plain.opened() || !single.opened()) {
		std::fprintf(stderr, "unable to create the remote source or open libavcodec's H.264 decoder\n");
		return false;
	}
	for (Cost *cost : {&module, &same_options, &one_thread})
		cost->own_threads_cpu_start = threads_cpu_seconds(cost->own_threads);
	std::printf("%s: slice threads started by the module's decoder %zu, by libavcodec with its options %zu\n",
		    stream.name, module.own_threads.size(), same_options.own_threads.size());
	std::printf("delivering ...\n");
	std::fflush(stdout);

	std::vector<double> audio_ms;
	const auto start = Clock::now();
	size_t v = 0, a = 0;
	while (v < video.size() || a < audio.size()) {
		const bool video_next =
			a >= audio.size() || (v < video.size() && video[v].timestamp <= audio[a].timestamp);
		const korvan::EncodedFrame &unit = video_next ? video[v] : audio[a];
		std::this_thread::sleep_until(start + std::chrono::duration<double>(unit.timestamp));
		// The transport hands over a frame it owns; the copy is made before the clock starts.
		korvan::EncodedFrame owned = unit;
		if (!video_next) {
			const auto before = Clock::now();
			hooks.on_remote_audio_frame(std::move(owned));
			audio_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - before).count());
			a++;
			continue;
		}
		auto decode_module = [&] { module.measure([&] { hooks.on_remote_video_frame(std::move(owned)); }); };
		auto decode_same = [&] { same_options.measure([&] { same_options.pictures += plain.decode(unit); }); };
		auto decode_single = [&] { one_thread.measure([&] { one_thread.pictures += single.decode(unit); }); };
		switch (v % 3) {
		case 0:
			decode_module(), decode_same(), decode_single();
			break;
		case 1:
			decode_same(), decode_single(), decode_module();
			break;
		default:
			decode_single(), decode_module(), decode_same();
			break;
		}
		v++;
	}
	const double wall = std::chrono::duration<double>(Clock::now() - start).count();
	const RemoteDecoderStats stats = hooks.remote_decoder_stats();
	module.pictures = stats.video_frames;
	std::printf("%s: pictures out: module %llu (errors %llu), libavcodec with its options %llu, one thread "
		    "%llu; audio %llu (errors %llu); wall %.2f s for %d s of media\n",
		    stream.name, static_cast<unsigned long long>(stats.video_frames),
		    static_cast<unsigned long long>(stats.video_errors),
		    static_cast<unsigned long long>(same_options.pictures),
		    static_cast<unsigned long long>(one_thread.pictures),
		    static_cast<unsigned long long>(stats.audio_frames),
		    static_cast<unsigned long long>(stats.audio_errors), wall, seconds);

	std::printf("%-34s %7s %7s %7s %8s %10s %9s %10s\n", "per access unit", "p50 ms", "p99 ms", "max ms", "CPU s/s",
		    "CPU ms/pic", "% slice", "faults/pic");
	auto row = [&](const char *label, const Cost &cost) {
		const double calls = static_cast<double>(std::max<size_t>(1, cost.call_ms.size()));
		std::printf("%-34s %7.2f %7.2f %7.2f %8.3f %10.2f %9.0f %10.1f\n", label, percentile(cost.call_ms, 0.5),
			    percentile(cost.call_ms, 0.99), percentile(cost.call_ms, 1.0), cost.cpu_seconds() / seconds,
			    cost.cpu_seconds() * 1e3 / calls, 100.0 * cost.own_threads_cpu() / cost.cpu_seconds(),
			    cost.page_faults / calls);
	};
	row("module: decode+present", module);
	row("libavcodec, the module's options", same_options);
	row("libavcodec, one thread", one_thread);
	std::printf("%s ratios: CPU module / libavcodec same options %.2f; p50 module / libavcodec one thread "
		    "%.2f; p50 libavcodec same options / one thread %.2f; p99 module / libavcodec one thread %.2f\n",
		    stream.name, module.cpu_seconds() / same_options.cpu_seconds(),
		    percentile(module.call_ms, 0.5) / percentile(one_thread.call_ms, 0.5),
		    percentile(same_options.call_ms, 0.5) / percentile(one_thread.call_ms, 0.5),
		    percentile(module.call_ms, 0.99) / percentile(one_thread.call_ms, 0.99));
	std::printf("%s audio decode+present per packet: p50 %.3f ms, p99 %.3f ms\n", stream.name,
		    percentile(audio_ms, 0.5), percentile(audio_ms, 0.99));
	source = nullptr;
	obs_wait_for_destroy_queue();
	return true;
}

} // namespace

int main(int argc, char **argv)
{
	int seconds = 10;
	int slices = 4;
	for (int i = 1; i + 1 < argc; i += 2) {
		if (std::string(argv[i]) == "--seconds")
			seconds = std::max(1, std::atoi(argv[i + 1]));
		else if (std::string(argv[i]) == "--slices")
			slices = std::max(0, std::atoi(argv[i + 1]));
	}
	const auto audio = duetcast_test::encode_opus(seconds * 50);

	duetcast_test::ObsHost host;
	std::string error;
	if (!host.start(error)) {
		std::fprintf(stderr, "headless libobs: %s\n", error.c_str());
		return 1;
	}
	const DuetcastTestHooks *hooks = duetcast_test::module_test_hooks(
		host.load_module(DUETCAST_HOOKS_MODULE_FILE, DUETCAST_MODULE_DATA, error));
	if (!hooks) {
		std::fprintf(stderr, "module under test: %s\n", error.c_str());
		return 1;
	}
	std::printf("%u hardware threads; the machine's load is whatever else runs now\n",
		    std::thread::hardware_concurrency());
	bool ok = true;
	for (const StreamCase &stream : {StreamCase{"High", ""}, StreamCase{"constrained baseline", "baseline"}})
		ok = run_stream(stream, seconds, slices, audio, *hooks) && ok;
	host.stop();
	return ok ? 0 : 1;
}
