// The whole plug-in road across the network lab, through a table of path conditions: a numbered
// 1280x720 30 fps picture and a tone go through ObsMediaSender (OBS's x264 at "Wysoka jakość",
// Opus), the sending transport in one namespace, the lab's forwarder, the receiving transport in
// the other namespace, the receiver and a remote source, all in this process (one clock).
//
// For each condition: pictures drawn, received and shown, pictures held because of a broken chain,
// freezes (no new picture for more than 100 ms) and the longest, end-to-end delay p50/p99 (the
// picture's number is drawn into it and read back at the remote source), key frames asked for and
// forced, time from a burst's end to the next picture shown, and audio packets lost, rebuilt from
// FEC and concealed.
//
// Usage: duetcast-network-bench [--seconds N] [--only TEXT] [--chromium | --no-chromium]
//   (20 s per condition unless told; --only runs the conditions whose name holds TEXT; the same
//   conditions then run between two headless Chromium peers, when Chromium is installed)
#include "sender-test-support.hpp"

#include "chromium-pair-bench.hpp"

#include "lab-link.hpp"
#include "remote/remote-receiver.hpp"
#include "sender/obs-media-sender.hpp"
#include "support/media-generator.hpp"

#include <obs.hpp>
#include <util/platform.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using duetcast_sender_test::Ticker;
using duetcast_test::Impairment;
using duetcast_test::LabLink;
using duetcast_test::NetLab;

constexpr uint32_t kWidth = 1280, kHeight = 720;
constexpr int kBits = 16, kCell = 40; // the picture's number: 16 cells along the top, white for 1
constexpr const char *kNumberedId = "duetcast_bench_numbered";

// When each number was drawn, by number modulo 2^16.
std::array<std::atomic<int64_t>, 1 << kBits> drawn_ns;
std::atomic<uint64_t> drawn_count{0};

int64_t now_ns()
{
	return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

struct NumberedSource {
	obs_source_t *source;
	std::vector<uint8_t> y = std::vector<uint8_t>(kWidth * kHeight);
	std::vector<uint8_t> uv = std::vector<uint8_t>(kWidth * kHeight / 4, 128);
	std::unique_ptr<Ticker> ticker;

	void output(uint64_t n)
	{
		// Bars, a moving block and the number.
		for (uint32_t row = 0; row < kHeight; row++)
			for (uint32_t x = 0; x < kWidth; x++)
				y[row * kWidth + x] = uint8_t(duetcast_sender_test::kPatternBars[x * 4 / kWidth].y);
		const uint32_t left = uint32_t(n * 12 % (kWidth - 48));
		for (uint32_t row = 600; row < 648; row++)
			std::fill_n(&y[row * kWidth + left], 48, uint8_t(235));
		for (int bit = 0; bit < kBits; bit++)
			for (int row = 0; row < kCell; row++)
				std::fill_n(&y[size_t(row) * kWidth + size_t(bit) * kCell], kCell,
					    uint8_t((n >> bit) & 1 ? 235 : 16));
		drawn_ns[n % drawn_ns.size()] = now_ns();
		drawn_count++;
		obs_source_frame frame = {};
		frame.data[0] = y.data();
		frame.data[1] = frame.data[2] = uv.data();
		frame.linesize[0] = kWidth;
		frame.linesize[1] = frame.linesize[2] = kWidth / 2;
		frame.width = kWidth;
		frame.height = kHeight;
		frame.format = VIDEO_FORMAT_I420;
		frame.timestamp = os_gettime_ns();
		video_format_get_parameters(VIDEO_CS_709, VIDEO_RANGE_PARTIAL, frame.color_matrix,
					    frame.color_range_min, frame.color_range_max);
		obs_source_output_video(source, &frame);
	}
};

void register_numbered_source()
{
	obs_source_info info = {};
	info.id = kNumberedId;
	info.type = OBS_SOURCE_TYPE_INPUT;
	info.output_flags = OBS_SOURCE_ASYNC_VIDEO;
	info.get_name = [](void *) { return "Numbered pictures"; };
	info.create = [](obs_data_t *, obs_source_t *source) -> void * {
		auto *numbered = new NumberedSource{source};
		numbered->ticker =
			std::make_unique<Ticker>(33'333'333ns, [numbered](uint64_t n) { numbered->output(n); });
		return numbered;
	};
	info.destroy = [](void *data) { delete static_cast<NumberedSource *>(data); };
	obs_register_source(&info);
}

// What the remote source shows: each new picture's number, delay and the stills between them.
class ShownPictures {
public:
	explicit ShownPictures(obs_source_t *source) : source(source), thread([this] { run(); }) {}
	~ShownPictures()
	{
		running = false;
		thread.join();
	}

	struct Figures {
		uint64_t shown = 0, freezes = 0;
		int64_t longest_still_ms = 0;
		std::vector<double> delays_ms;
		std::vector<int64_t> shown_at_ns; // when each picture was first seen
	};
	Figures take()
	{
		std::lock_guard<std::mutex> lock(mutex);
		Figures out = std::move(seen);
		seen = {};
		last_new_ns = now_ns();
		return out;
	}

private:
	void run()
	{
		uint64_t last_timestamp = UINT64_MAX;
		while (running) {
			if (obs_source_frame *frame = obs_source_get_frame(source)) {
				if (frame->timestamp != last_timestamp && frame->width == kWidth &&
				    frame->height == kHeight) {
					last_timestamp = frame->timestamp;
					uint32_t number = 0;
					for (int bit = 0; bit < kBits; bit++)
						number |=
							uint32_t(frame->data[0][size_t(kCell / 2) * frame->linesize[0] +
										size_t(bit) * kCell + kCell / 2] > 128)
							<< bit;
					note(number);
				}
				obs_source_release_frame(source, frame);
			}
			std::this_thread::sleep_for(1ms);
		}
	}
	void note(uint32_t number)
	{
		const int64_t now = now_ns();
		std::lock_guard<std::mutex> lock(mutex);
		const int64_t still = (now - last_new_ns) / 1'000'000;
		if (still > 100)
			seen.freezes++;
		seen.longest_still_ms = std::max(seen.longest_still_ms, still);
		last_new_ns = now;
		seen.shown++;
		seen.shown_at_ns.push_back(now);
		const int64_t drawn = drawn_ns[number % drawn_ns.size()];
		if (drawn > 0 && now > drawn && now - drawn < 5'000'000'000)
			seen.delays_ms.push_back(double(now - drawn) / 1e6);
	}

	obs_source_t *source;
	std::mutex mutex;
	Figures seen;
	int64_t last_new_ns = now_ns();
	std::atomic<bool> running{true};
	std::thread thread;
};

struct Condition {
	const char *name;
	Impairment path; // each way
	bool bursts;     // 10 % loss for 2 s every 10 s on top
};

double percentile(std::vector<double> values, double p)
{
	if (values.empty())
		return -1;
	std::sort(values.begin(), values.end());
	return values[std::min(values.size() - 1, size_t(p * double(values.size())))];
}

bool is_key_frame(const korvan::EncodedFrame &frame)
{
	const std::vector<int> types = duetcast_test::nal_unit_types(frame.data);
	return std::find(types.begin(), types.end(), 5) != types.end();
}

bool wait_until(const std::function<bool()> &done, std::chrono::milliseconds limit)
{
	for (const auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(20ms))
		if (done())
			return true;
	return done();
}

duetcast_bench::PictureFigures run_condition(const Condition &condition, int seconds)
{
	OBSSourceAutoRelease video = obs_source_create(kNumberedId, "video", nullptr, nullptr);
	OBSSourceAutoRelease tone = duetcast_sender_test::create_tone_source("tone");
	OBSSceneAutoRelease scene = obs_scene_create("Scene");
	obs_scene_add(scene, video);
	obs_set_output_source(0, obs_scene_get_source(scene));
	OBSSourceAutoRelease remote = duetcast_sender_test::create_remote_source();
	ShownPictures shown(remote);

	NetLab lab(DUETCAST_NETLAB_FORWARDER);
	lab.set_both(condition.path);
	korvan::ObsMediaSender sender;
	LabLink link(lab);
	std::atomic<bool> key_frame_asked{false};
	std::atomic<uint32_t> target{0};
	std::atomic<uint64_t> received{0}, key_frames_received{0};
	link.a.set_key_frame_request_handler([&] { key_frame_asked = true; });
	link.a.set_target_bitrate_handler([&](uint32_t bitrate) { target = bitrate; });
	link.b.set_video_frame_handler([&](korvan::EncodedFrame frame) {
		received++;
		key_frames_received += is_key_frame(frame);
		if (decode_remote_video_frame(std::move(frame)))
			link.b.request_key_frame();
	});
	link.b.set_audio_frame_handler([](korvan::EncodedFrame frame) { on_remote_audio_frame(std::move(frame)); });
	const duetcast_test::LabLinkUnhook unhook{sender, link};

	link.start();
	if (!wait_until([&] { return link.connected() && link.open(); }, 20s)) {
		std::printf("%-34s  the link did not come up\n", condition.name);
		return {};
	}
	sender.set_sources("video", "tone");
	sender.set_quality("high");
	if (!sender.start(&link.a)) {
		std::printf("%-34s  the sender did not start\n", condition.name);
		return {};
	}
	// Warm up until pictures come, then measure.
	wait_until([&] { return received > 30; }, 10s);
	std::this_thread::sleep_for(1s);
	shown.take();
	const RemoteDecoderStats before = remote_decoder_stats();
	const korvan::TransportStats b_before = link.b.snapshot_stats();
	const uint64_t drawn_before = drawn_count, received_before = received, keys_before = key_frames_received;
	int forced = 0;
	uint32_t applied = 0;
	std::vector<int64_t> burst_ends;
	const auto start = Clock::now();
	bool in_burst = false;
	while (Clock::now() < start + std::chrono::seconds(seconds)) {
		const double t = std::chrono::duration<double>(Clock::now() - start).count();
		// Bursts from 4 s to 6 s of every 10.
		const bool burst = condition.bursts && std::fmod(t, 10.0) >= 4.0 && std::fmod(t, 10.0) < 6.0;
		if (burst != in_burst) {
			Impairment now = condition.path;
			if (burst)
				now.loss = 0.10;
			lab.set_both(now);
			if (!burst)
				burst_ends.push_back(now_ns());
			in_burst = burst;
		}
		if (key_frame_asked.exchange(false))
			forced += sender.force_key_frame();
		if (const uint32_t rate = target; rate != applied) {
			sender.apply_target_bitrate(rate);
			applied = rate;
		}
		std::this_thread::sleep_for(10ms);
	}
	const ShownPictures::Figures figures = shown.take();
	const RemoteDecoderStats after = remote_decoder_stats();
	const korvan::TransportStats b_after = link.b.snapshot_stats();

	// From each burst's end to the next picture shown.
	double recovery_ms = -1;
	for (int64_t end : burst_ends) {
		const auto next = std::lower_bound(figures.shown_at_ns.begin(), figures.shown_at_ns.end(), end);
		if (next != figures.shown_at_ns.end())
			recovery_ms = std::max(recovery_ms, double(*next - end) / 1e6);
	}
	std::printf("%-34s %6llu %6llu %6llu %5llu %4llu %6lld %6.0f %6.0f %4llu %4d %4llu %7.0f %5llu %5llu %5llu\n",
		    condition.name, static_cast<unsigned long long>(drawn_count - drawn_before),
		    static_cast<unsigned long long>(received - received_before),
		    static_cast<unsigned long long>(figures.shown),
		    static_cast<unsigned long long>(after.video_held - before.video_held),
		    static_cast<unsigned long long>(figures.freezes), static_cast<long long>(figures.longest_still_ms),
		    percentile(figures.delays_ms, 0.5), percentile(figures.delays_ms, 0.99),
		    static_cast<unsigned long long>(b_after.key_frame_requests_sent - b_before.key_frame_requests_sent),
		    forced, static_cast<unsigned long long>(key_frames_received - keys_before), recovery_ms,
		    static_cast<unsigned long long>(after.audio_lost - before.audio_lost),
		    static_cast<unsigned long long>(after.audio_recovered - before.audio_recovered),
		    static_cast<unsigned long long>(after.audio_concealed - before.audio_concealed));
	std::fflush(stdout);
	sender.stop();
	obs_set_output_source(0, nullptr);
	return {double(figures.shown),
		double(figures.freezes),
		double(figures.longest_still_ms),
		percentile(figures.delays_ms, 0.5),
		percentile(figures.delays_ms, 0.99),
		recovery_ms};
}

} // namespace

int main(int argc, char **argv)
{
	int seconds = 20;
	std::string only, why_not;
	bool chromium = duetcast_bench::ChromiumPairBench::available(why_not), chromium_asked = false;
	for (int i = 1; i < argc; i++) {
		if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
			seconds = std::max(5, std::atoi(argv[++i]));
		} else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
			only = argv[++i];
		} else if (std::strcmp(argv[i], "--chromium") == 0 || std::strcmp(argv[i], "--no-chromium") == 0) {
			chromium_asked = chromium = argv[i][2] == 'c';
		} else {
			std::fprintf(stderr, "usage: %s [--seconds N] [--only TEXT] [--chromium | --no-chromium]\n",
				     argv[0]);
			return 2;
		}
	}
	if (chromium_asked && !duetcast_bench::ChromiumPairBench::available(why_not)) {
		std::fprintf(stderr, "--chromium: %s\n", why_not.c_str());
		return 1;
	}
	std::string error;
	if (!duetcast_sender_test::start_sender_obs(error)) {
		std::fprintf(stderr, "libobs did not start: %s\n", error.c_str());
		return 1;
	}
	register_numbered_source();

	Impairment clean;
	Impairment loss1;
	loss1.loss = 0.01;
	loss1.delay_ms = 20;
	Impairment loss5;
	loss5.loss = 0.05;
	loss5.delay_ms = 50;
	loss5.jitter_ms = 10;
	Impairment bursts;
	bursts.delay_ms = 20;
	Impairment reorder;
	reorder.reorder = 0.01;
	reorder.delay_ms = 20;
	const Condition conditions[] = {
		{"clean", clean, false},
		{"1 % loss, 40 ms RTT", loss1, false},
		{"5 % loss, 100 ms RTT, 10 ms jitter", loss5, false},
		{"10 % bursts 2 s of 10, 40 ms RTT", bursts, true},
		{"1 % reordering, 40 ms RTT", reorder, false},
	};
	std::printf("1280x720 30 fps \"Wysoka jakość\", %d s per condition; both ways impaired\n", seconds);
	std::printf("%-34s %6s %6s %6s %5s %4s %6s %6s %6s %4s %4s %4s %7s %5s %5s %5s\n", "condition", "drawn",
		    "recvd", "shown", "held", "frz", "longst", "p50ms", "p99ms", "PLI", "forc", "keys", "burst",
		    "a.lst", "a.fec", "a.cnc");
	std::map<std::string, duetcast_bench::PictureFigures> ours;
	for (const Condition &condition : conditions) {
		if (std::string(condition.name).find(only) == std::string::npos)
			continue;
		try {
			ours[condition.name] = run_condition(condition, seconds);
		} catch (const std::exception &e) {
			std::printf("%-34s  %s\n", condition.name, e.what());
		}
	}
	std::printf(
		"drawn: pictures the source drew; recvd: units the receiving transport delivered; shown: new "
		"pictures the remote source handed OBS; held: pictures kept back for a broken chain; frz/longst: "
		"stills over 100 ms and the longest (ms); p50/p99: drawing to showing; PLI: key frames asked for; "
		"forc: encoder restarts for them; keys: key frames received; burst: longest time from a burst's "
		"end to the next picture (ms); a.lst/a.fec/a.cnc: sound packets lost, rebuilt from FEC, concealed\n");
	if (chromium)
		duetcast_bench::ChromiumPairBench().run_and_print(duetcast_bench::bench_conditions(), only, seconds,
								  ours);
	else
		std::printf("Chromium pair not run: %s\n", why_not.c_str());
	duetcast_sender_test::stop_sender_obs();
	return 0;
}
