// Sending-side figures (1080p30 unless told) with OBS's x264 and Opus encoders, both sides in one process on
// loopback: a test pattern and a tone go through ObsMediaSender, transport A, transport B, the
// receiver and a remote source.
//  - added latency: from OBS handing an encoded video packet to the private output until the
//    decoded picture is handed back to OBS by the remote source ("high", 12 Mb/s), p50/p99;
//  - time from start to the first decoded picture;
//  - CPU per media second of the sending side for each profile, split into the encoder, the
//    plug-in's packet callback (with the transport's sending, which runs inside it) and the rest
//    (OBS's rendering, the test sources, the transports' threads).
//
// Usage: duetcast-sender-benchmark [--seconds N] [--size WxH]   (1920x1080 unless told)
#include "sender-test-support.hpp"

#include "remote/remote-receiver.hpp"
#include "sender/obs-media-sender.hpp"
#include "support/obs-host.hpp"
#include "transport-test-support.hpp"

#include <obs.hpp>
#include <util/platform.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// What the wrappers below record.
struct Records {
	std::mutex mutex;
	std::map<int64_t, Clock::time_point> video_packets;           // by pts (time base 1/fps)
	std::vector<std::pair<uint64_t, Clock::time_point>> pictures; // OBS timestamp, when handed over
	// From the moment OBS rendered (or mixed) a packet's content to the packet callback, in ms: the
	// render tick, the encoder's queue, the encoding and OBS's interleaving of the two media.
	std::vector<double> video_capture_to_packet, audio_capture_to_packet;
	double callback_cpu_seconds = 0.0;
	obs_source_t *remote = nullptr;

	void clear()
	{
		std::lock_guard<std::mutex> lock(mutex);
		video_packets.clear();
		pictures.clear();
		video_capture_to_packet.clear();
		audio_capture_to_packet.clear();
		callback_cpu_seconds = 0.0;
	}
} records;

void (*real_encoded_packet)(void *, encoder_packet *) = nullptr;

double thread_cpu_seconds()
{
	timespec now = {};
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
	return double(now.tv_sec) + now.tv_nsec / 1e9;
}

// The private output's packet callback, stamped.
void timed_encoded_packet(void *data, encoder_packet *packet)
{
	const auto arrived = Clock::now();
	const int64_t arrived_us = int64_t(os_gettime_ns() / 1000);
	const double cpu_before = thread_cpu_seconds();
	real_encoded_packet(data, packet);
	const double spent = thread_cpu_seconds() - cpu_before;
	std::lock_guard<std::mutex> lock(records.mutex);
	if (packet && packet->type == OBS_ENCODER_VIDEO)
		records.video_packets.emplace(packet->pts, arrived);
	if (packet && packet->sys_dts_usec > 0)
		(packet->type == OBS_ENCODER_VIDEO ? records.video_capture_to_packet : records.audio_capture_to_packet)
			.push_back(double(arrived_us - packet->sys_dts_usec) / 1000.0);
	records.callback_cpu_seconds += spent;
}

} // namespace

extern "C" {
void __real_obs_register_output_s(const obs_output_info *info, size_t size);
void __wrap_obs_register_output_s(const obs_output_info *info, size_t size)
{
	obs_output_info timed = *info;
	if (std::string(info->id) == "korvan_duetcast_output") {
		real_encoded_packet = info->encoded_packet;
		timed.encoded_packet = timed_encoded_packet;
	}
	__real_obs_register_output_s(&timed, size);
}

void __real_obs_source_output_video(obs_source_t *source, const obs_source_frame *frame);
void __wrap_obs_source_output_video(obs_source_t *source, const obs_source_frame *frame)
{
	if (frame && source == records.remote) {
		std::lock_guard<std::mutex> lock(records.mutex);
		records.pictures.emplace_back(frame->timestamp, Clock::now());
	}
	__real_obs_source_output_video(source, frame);
}
}

namespace {

double percentile(std::vector<double> values, double fraction)
{
	if (values.empty())
		return 0.0;
	std::sort(values.begin(), values.end());
	return values[std::min(values.size() - 1, size_t(fraction * double(values.size() - 1) + 0.5))];
}

double ms(Clock::duration d)
{
	return std::chrono::duration<double, std::milli>(d).count();
}

// CPU seconds of every thread of the process by thread id.
std::map<std::string, double> thread_cpu()
{
	std::map<std::string, double> result;
	const double tick = double(sysconf(_SC_CLK_TCK));
	DIR *tasks = opendir("/proc/self/task");
	if (!tasks)
		return result;
	while (dirent *entry = readdir(tasks)) {
		if (entry->d_name[0] == '.')
			continue;
		std::ifstream stat(std::string("/proc/self/task/") + entry->d_name + "/stat");
		std::string line;
		std::getline(stat, line);
		const size_t open = line.find('('), close = line.rfind(')');
		if (open == std::string::npos || close == std::string::npos)
			continue;
		std::istringstream rest(line.substr(close + 2));
		std::string field;
		double utime = 0, stime = 0;
		for (int i = 3; i <= 15 && rest >> field; i++) {
			if (i == 14)
				utime = std::stod(field);
			if (i == 15)
				stime = std::stod(field);
		}
		result[entry->d_name] = (utime + stime) / tick;
	}
	closedir(tasks);
	return result;
}

double process_cpu_seconds()
{
	return double(std::clock()) / CLOCKS_PER_SEC;
}

} // namespace

int main(int argc, char **argv)
{
	using namespace duetcast_sender_test;
	int seconds = 10;
	uint32_t width = 1920, height = 1080;
	for (int i = 1; i + 1 < argc; i += 2) {
		const std::string option = argv[i];
		if (option == "--seconds") {
			seconds = std::max(2, std::atoi(argv[i + 1]));
		} else if (option == "--size" && std::sscanf(argv[i + 1], "%ux%u", &width, &height) == 2 &&
			   width >= 16 && height >= 16) {
		} else {
			std::fprintf(stderr, "usage: %s [--seconds N] [--size WxH]\n", argv[0]);
			return 2;
		}
	}
	char size_label[32];
	std::snprintf(size_label, sizeof(size_label), "%ux%u", width, height);

	duetcast_test::set_log_echo(false);
	std::string error;
	if (!start_sender_obs(error)) {
		std::fprintf(stderr, "%s\n", error.c_str());
		return 1;
	}
	obs_video_info video = {};
	obs_get_video_info(&video);
	video.base_width = video.output_width = width;
	video.base_height = video.output_height = height;
	if (obs_reset_video(&video) != OBS_VIDEO_SUCCESS) {
		std::fprintf(stderr, "cannot switch OBS to %s\n", size_label);
		return 1;
	}

	int status = 0;
	{
		OBSSourceAutoRelease pattern = create_pattern_source("pattern", width, height);
		OBSSourceAutoRelease tone = create_tone_source("tone");
		OBSSourceAutoRelease remote = create_remote_source();
		records.remote = remote;

		korvan::test::LinkedPair pair;
		std::atomic<bool> decode{true};
		std::atomic<uint64_t> received{0};
		pair.b.set_video_frame_handler([&](korvan::EncodedFrame frame) {
			received++;
			if (decode)
				on_remote_video_frame(std::move(frame));
		});
		pair.b.set_audio_frame_handler([&](korvan::EncodedFrame frame) {
			if (decode)
				on_remote_audio_frame(std::move(frame));
		});
		pair.start_and_offer();
		if (!pair.wait_connected() || !pair.wait_tracks_open()) {
			std::fprintf(stderr, "the transports did not connect\n");
			return 1;
		}

		korvan::ObsMediaSender sender;
		sender.set_sources("pattern", "tone");
		sender.set_encoder("obs_x264");

		std::printf("start to first decoded picture (%sp30, x264, \"high\"; start returned / first packet / "
			    "first picture):",
			    size_label);
		for (int round = 0; round < 3; round++) {
			records.clear();
			const auto started = Clock::now();
			if (!sender.start(&pair.a)) {
				std::fprintf(stderr, "\nthe sender did not start\n");
				return 1;
			}
			const auto returned = Clock::now();
			wait_until([] {
				std::lock_guard<std::mutex> lock(records.mutex);
				return !records.pictures.empty();
			});
			{
				std::lock_guard<std::mutex> lock(records.mutex);
				if (records.pictures.empty() || records.video_packets.empty())
					std::printf(" none");
				else
					std::printf(" %.0f/%.0f/%.0f ms", ms(returned - started),
						    ms(records.video_packets.begin()->second - started),
						    ms(records.pictures.front().second - started));
			}
			std::fflush(stdout);
			// Not under the records' lock: stopping waits for the packet callback, which takes it.
			sender.stop();
		}
		std::printf("\n");

		records.clear();
		sender.start(&pair.a);
		std::this_thread::sleep_for(std::chrono::seconds(seconds));
		sender.stop();
		std::this_thread::sleep_for(std::chrono::milliseconds(200));
		{
			std::lock_guard<std::mutex> lock(records.mutex);
			// The remote source keeps the sender's spacing on OBS's clock from its first picture, which
			// is the first packet (a key frame): a picture's distance from the first gives its pts.
			std::vector<double> latencies;
			if (!records.pictures.empty() && !records.video_packets.empty()) {
				const int64_t first_pts = records.video_packets.begin()->first;
				const uint64_t first_time = records.pictures.front().first;
				const double frame_ns = 1e9 / 30.0;
				for (const auto &[timestamp, shown] : records.pictures) {
					const int64_t pts =
						first_pts + llround(double(timestamp - first_time) / frame_ns);
					const auto packet = records.video_packets.find(pts);
					if (packet != records.video_packets.end())
						latencies.push_back(ms(shown - packet->second));
				}
			}
			std::printf(
				"packet to decoded picture over %d s (%zu packets, %zu pictures, %zu paired): p50 %.2f "
				"ms, p99 %.2f ms, max %.2f ms\n",
				seconds, records.video_packets.size(), records.pictures.size(), latencies.size(),
				percentile(latencies, 0.5), percentile(latencies, 0.99), percentile(latencies, 1.0));
			// OBS stamps a packet with the time of the encoder's first picture plus its count of
			// pictures since, so every picture OBS skipped makes later packets look older: the
			// lowest figure is the one without skips.
			std::printf(
				"render or mix to packet callback (render tick, encoder queue, encoding, interleaving; "
				"skipped pictures add to all but the lowest): video lowest %.2f ms, p50 %.2f ms; "
				"audio lowest %.2f ms, p50 %.2f ms\n",
				percentile(records.video_capture_to_packet, 0.0),
				percentile(records.video_capture_to_packet, 0.5),
				percentile(records.audio_capture_to_packet, 0.0),
				percentile(records.audio_capture_to_packet, 0.5));
		}

		// The receiving side only counts from here, so its decoding stays out of the figures.
		decode = false;
		// The threads that appear with a started pipeline are the encoders' (x264's workers, OBS's
		// encoding threads) and the private audio output's; the packet callback runs on them and is
		// taken out. Everything else (OBS's rendering, the test sources, the transports) is "rest".
		std::printf("CPU seconds per media second, sending side, %s at 30 fps, x264 veryfast:\n", size_label);
		std::printf("  %-9s %10s %10s %10s %10s\n", "profile", "encoders", "callback", "rest", "total");
		for (const char *profile : {"low", "medium", "high", "lossless"}) {
			sender.set_quality(profile);
			const auto threads_stopped = thread_cpu();
			sender.start(&pair.a);
			std::this_thread::sleep_for(std::chrono::milliseconds(500)); // past the start
			records.clear();
			const auto threads_before = thread_cpu();
			const double process_before = process_cpu_seconds();
			const auto begun = Clock::now();
			std::this_thread::sleep_for(std::chrono::seconds(seconds));
			const double media = std::chrono::duration<double>(Clock::now() - begun).count();
			const double process = process_cpu_seconds() - process_before;
			const auto threads_after = thread_cpu();
			sender.stop();
			double callback = 0.0;
			{
				std::lock_guard<std::mutex> lock(records.mutex);
				callback = records.callback_cpu_seconds;
			}
			double encoder = -callback;
			for (const auto &[tid, cpu] : threads_after)
				if (!threads_stopped.count(tid) && threads_before.count(tid))
					encoder += cpu - threads_before.at(tid);
			std::printf("  %-9s %10.3f %10.4f %10.3f %10.3f\n", profile, encoder / media, callback / media,
				    (process - encoder - callback) / media, process / media);
		}
		records.remote = nullptr;
	}
	obs_wait_for_destroy_queue();
	const long leaked = stop_sender_obs();
	if (leaked != 0) {
		std::fprintf(stderr, "libobs allocations left: %ld\n", leaked);
		status = 1;
	}
	return status;
}
