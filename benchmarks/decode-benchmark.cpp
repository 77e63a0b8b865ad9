// Receive-side cost: 10 s of 1080p30 H.264 at 12 Mb/s plus Opus, delivered in real time through the
// module's fan-out into a remote source. Prints the per-frame decode-and-present time (the time
// spent inside on_remote_video_frame) and the CPU seconds per media second.
//
// Usage: duetcast-decode-benchmark [--seconds N]
#include "support/media-generator.hpp"
#include "support/module-hooks.hpp"
#include "support/obs-host.hpp"
#include "support/stream-delivery.hpp"

#include <obs.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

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

// CPU time of the calling thread; the decodes run on it, as on a transport thread.
double thread_cpu_seconds()
{
	timespec now = {};
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
	return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
}

double process_cpu_seconds()
{
	return static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
}

} // namespace

int main(int argc, char **argv)
{
	int seconds = 10;
	if (argc == 3 && std::string(argv[1]) == "--seconds")
		seconds = std::max(1, std::atoi(argv[2]));

	duetcast_test::VideoStreamOptions options;
	options.width = 1920;
	options.height = 1080;
	options.bitrate_kbps = 12000;
	options.moving = true;
	options.preset = "veryfast";
	std::printf("encoding %d s of 1920x1080p30 H.264 at 12 Mb/s and 96 kb/s Opus ...\n", seconds);
	const auto video = duetcast_test::encode_h264(options, seconds * options.fps);
	const auto audio = duetcast_test::encode_opus(seconds * 50);
	size_t video_bytes = 0;
	for (const auto &frame : video)
		video_bytes += frame.data.size();
	std::printf("stream: %zu access units, %.2f Mb/s\n", video.size(), video_bytes * 8.0 / seconds / 1e6);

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

	std::vector<double> video_ms, audio_ms;
	double thread_cpu = 0.0, process_cpu = 0.0, wall = 0.0;
	{
		OBSSourceAutoRelease source = obs_source_create("korvan_duetcast_remote", "bench", nullptr, nullptr);
		const double thread_start = thread_cpu_seconds(), process_start = process_cpu_seconds();
		const auto start = Clock::now();
		duetcast_test::deliver_in_real_time(video, audio, *hooks,
						    [&](const korvan::EncodedFrame &, bool is_video, double ms) {
							    (is_video ? video_ms : audio_ms).push_back(ms);
						    });
		wall = std::chrono::duration<double>(Clock::now() - start).count();
		thread_cpu = thread_cpu_seconds() - thread_start;
		process_cpu = process_cpu_seconds() - process_start;

		const RemoteDecoderStats stats = hooks->remote_decoder_stats();
		std::printf("decoded: video %llu (errors %llu), audio %llu (errors %llu)\n",
			    static_cast<unsigned long long>(stats.video_frames),
			    static_cast<unsigned long long>(stats.video_errors),
			    static_cast<unsigned long long>(stats.audio_frames),
			    static_cast<unsigned long long>(stats.audio_errors));
	}
	obs_wait_for_destroy_queue();
	host.stop();

	std::printf("video decode+present per frame: median %.2f ms, p99 %.2f ms, max %.2f ms\n",
		    percentile(video_ms, 0.5), percentile(video_ms, 0.99), percentile(video_ms, 1.0));
	std::printf("audio decode+present per packet: median %.3f ms, p99 %.3f ms\n", percentile(audio_ms, 0.5),
		    percentile(audio_ms, 0.99));
	std::printf("CPU per media second: %.3f s on the delivering thread, %.3f s whole process "
		    "(libobs's own threads included); wall %.2f s for %d s of media\n",
		    thread_cpu / seconds, process_cpu / seconds, wall, seconds);
	return 0;
}
