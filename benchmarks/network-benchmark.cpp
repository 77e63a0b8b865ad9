// The whole plug-in road across the network lab, through a table of path conditions: a numbered
// 1280x720 30 fps picture and a tone go through ObsMediaSender (OBS's x264 at "Wysoka jakość",
// Opus), the sending transport in one namespace, the lab's forwarder, the receiving transport in
// the other namespace, the receiver and a remote source, all in this process (one clock).
//
// Each condition is a schedule of impairments (the way of the pictures and the way back), which
// may change while the link runs (a cap dropping or lifting) and may repeat (loss bursts), and a
// number of links sharing the lab's path (each with a sender of its own; the first one's pictures
// are shown and measured).
//
// For each condition: pictures drawn, received and shown, pictures held because of a broken chain,
// freezes (no new picture for more than 100 ms) and the longest, end-to-end delay p50/p99 (the
// picture's number is drawn into it and read back at the remote source), key frames asked for and
// forced, time from a burst's end to the next picture shown, and audio packets lost, rebuilt from
// FEC and concealed. Under a rate cap also: the time until the sent rate settles under the cap, the
// round trip above the path's own after that (p50/p99), the rate sent, the time from a cap lifting
// until the encoder is back at the profile's rate, and each link's share of the cap.
//
// Usage: duetcast-network-bench [--seconds N] [--only TEXT] [--chromium | --no-chromium]
//   (20 s per condition unless told, longer where the schedule needs it; --only runs the
//   conditions whose name holds TEXT; the same conditions then run between two headless Chromium
//   peers, when Chromium is installed)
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
#include <cmath>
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
	explicit ShownPictures(obs_source_t *source)
	    : watch(
		      source,
		      [this](const obs_source_frame &frame) {
			      if (frame.width != kWidth || frame.height != kHeight)
				      return;
			      uint32_t number = 0;
			      for (int bit = 0; bit < kBits; bit++)
				      number |= uint32_t(frame.data[0][size_t(kCell / 2) * frame.linesize[0] +
								       size_t(bit) * kCell + kCell / 2] > 128)
						<< bit;
			      note(number);
		      },
		      duetcast_test::FrameWatch::Report::NewTimestamps, 1ms)
	{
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

	std::mutex mutex;
	Figures seen;
	int64_t last_new_ns = now_ns();
	duetcast_test::FrameWatch watch; // last: its thread stops before the figures above go
};

using duetcast_bench::bench_conditions;
using duetcast_bench::Condition;
using duetcast_bench::Step;

// The step in force `t` seconds after measuring began.
const Step &step_at(const Condition &condition, double t)
{
	if (condition.repeat_s > 0)
		t = std::fmod(t, condition.repeat_s);
	const Step *current = &condition.schedule.front();
	for (const Step &step : condition.schedule)
		if (step.at_s <= t)
			current = &step;
	return *current;
}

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

// One link of a condition: its transports, its sender, and what it was told.
struct BenchLink {
	explicit BenchLink(NetLab &lab) : link(lab) {}
	LabLink link;
	korvan::ObsMediaSender sender;
	std::atomic<bool> key_frame_asked{false};
	std::atomic<uint32_t> target{0};
	std::atomic<uint64_t> reports{0};
	uint64_t applied = 0;
	std::atomic<uint64_t> received{0}, key_frames_received{0};

	// Every report is applied, as the dock does: a raise the sender refused (sooner than a second
	// after its last change) is taken when the estimate is next reported.
	int serve()
	{
		int forced = 0;
		if (key_frame_asked.exchange(false))
			forced += sender.force_key_frame();
		if (const uint64_t r = reports; r != applied) {
			sender.apply_target_bitrate(target);
			applied = r;
		}
		return forced;
	}
};

// Every quarter second while a condition runs.
struct Sample {
	double t;                         // seconds since the senders started
	std::vector<uint64_t> wire_bytes; // per link, everything it put on the wire so far
	double round_trip_ms;             // the first link's, as its reports measure it
	int encoder_kbps;                 // the first link's
};

// The rate link `l` sent over the second before sample `i`, in bit/s.
double rate_before(const std::vector<Sample> &samples, size_t i, size_t l)
{
	size_t j = i;
	while (j > 0 && samples[i].t - samples[j].t < 1.0)
		--j;
	const double span = samples[i].t - samples[j].t;
	return span > 0 ? double(samples[i].wire_bytes[l] - samples[j].wire_bytes[l]) * 8 / span : 0;
}

// Figures of a span with a cap in force (`from` to `to`, seconds since the senders started).
struct CapFigures {
	double settle_s = -1;              // until the sent rate stayed under the cap
	double rtt_p50 = -1, rtt_p99 = -1; // above the path's own round trip, after settling
	double sent_bps = 0;               // the first link's, after settling
	std::vector<double> shares;        // each link's part of the cap, after settling
};

CapFigures cap_figures(const std::vector<Sample> &samples, double from, double to, double cap_bps, double base_rtt_ms,
		       size_t links)
{
	CapFigures out;
	// The first second-long window from which on every one stays under the cap.
	double settled_at = -1;
	for (size_t i = 0; i < samples.size() && samples[i].t <= to; ++i) {
		if (samples[i].t < from + 1.0)
			continue;
		double total = 0;
		for (size_t l = 0; l < links; ++l)
			total += rate_before(samples, i, l);
		if (total > cap_bps)
			settled_at = -1;
		else if (settled_at < 0)
			settled_at = samples[i].t - 1.0;
	}
	if (settled_at < 0)
		return out;
	out.settle_s = std::max(0.0, settled_at - from);
	std::vector<double> rtts;
	const Sample *first = nullptr, *last = nullptr;
	for (const Sample &sample : samples)
		if (sample.t >= settled_at + 1.0 && sample.t <= to) {
			first = first ? first : &sample;
			last = &sample;
			if (sample.round_trip_ms > 0)
				rtts.push_back(std::max(0.0, sample.round_trip_ms - base_rtt_ms));
		}
	out.rtt_p50 = percentile(rtts, 0.5);
	out.rtt_p99 = percentile(rtts, 0.99);
	if (first && last && last->t > first->t) {
		for (size_t l = 0; l < links; ++l) {
			const double rate =
				double(last->wire_bytes[l] - first->wire_bytes[l]) * 8 / (last->t - first->t);
			if (l == 0)
				out.sent_bps = rate;
			out.shares.push_back(rate / cap_bps);
		}
	}
	return out;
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
	const Step *in_force = &condition.schedule.front();
	lab.set(NetLab::Direction::AToB, in_force->forward);
	lab.set(NetLab::Direction::BToA, in_force->back);
	std::vector<std::unique_ptr<BenchLink>> links;
	std::vector<std::unique_ptr<duetcast_test::LabLinkUnhook>> unhooks;
	for (int l = 0; l < condition.links; ++l) {
		links.push_back(std::make_unique<BenchLink>(lab));
		BenchLink &bench = *links.back();
		korvan::PeerTransport &a = bench.link.a, &b = bench.link.b;
		a.set_key_frame_request_handler([&bench] { bench.key_frame_asked = true; });
		a.set_target_bitrate_handler([&bench](uint32_t bitrate) {
			bench.target = bitrate;
			++bench.reports;
		});
		// Only the first link's pictures reach the remote source; the others are counted.
		const bool shown_link = l == 0;
		b.set_video_frame_handler([&bench, &b, shown_link](korvan::EncodedFrame frame) {
			bench.received++;
			bench.key_frames_received += is_key_frame(frame);
			if (shown_link && decode_remote_video_frame(std::move(frame)))
				b.request_key_frame();
		});
		if (shown_link)
			b.set_audio_frame_handler(
				[](korvan::EncodedFrame frame) { on_remote_audio_frame(std::move(frame)); });
		unhooks.emplace_back(new duetcast_test::LabLinkUnhook{bench.sender, bench.link});
	}
	BenchLink &first = *links.front();

	for (auto &bench : links)
		bench->link.start();
	for (auto &bench : links)
		if (!wait_until([&] { return bench->link.connected() && bench->link.open(); }, 20s)) {
			std::printf("%-34s  the link did not come up\n", condition.name);
			return {};
		}
	for (auto &bench : links) {
		bench->sender.set_sources("video", "tone");
		bench->sender.set_quality("high");
		if (!bench->sender.start(&bench->link.a)) {
			std::printf("%-34s  the sender did not start\n", condition.name);
			return {};
		}
	}
	const auto started = Clock::now();
	const int profile_kbps = first.sender.video_bitrate_kbps();
	std::vector<Sample> samples;
	auto next_sample = started;
	const auto since_started = [&] { return std::chrono::duration<double>(Clock::now() - started).count(); };
	const auto serve = [&] {
		int forced = 0;
		for (auto &bench : links)
			forced += bench->serve();
		if (Clock::now() >= next_sample) {
			Sample sample{since_started(), {}, 0, first.sender.video_bitrate_kbps()};
			for (auto &bench : links)
				sample.wire_bytes.push_back(bench->link.a.snapshot_stats().network_bytes_sent);
			sample.round_trip_ms = first.link.a.snapshot_stats().rtt_ms;
			samples.push_back(std::move(sample));
			next_sample += 250ms;
		}
		return forced;
	};

	// Warm up until pictures come, then measure.
	wait_until(
		[&] {
			serve();
			return first.received > 30;
		},
		10s);
	for (const auto until = Clock::now() + 1s; Clock::now() < until; std::this_thread::sleep_for(10ms))
		serve();
	shown.take();
	const RemoteDecoderStats before = remote_decoder_stats();
	const korvan::TransportStats b_before = first.link.b.snapshot_stats();
	const uint64_t drawn_before = drawn_count, received_before = first.received,
		       keys_before = first.key_frames_received;
	int forced = 0;
	std::vector<int64_t> burst_ends;
	// When each step came into force, in seconds since the senders started.
	std::vector<std::pair<double, const Step *>> changes = {{0.0, in_force}};
	const double measure_from = since_started();
	double last_step = 0;
	for (const Step &step : condition.schedule)
		last_step = std::max(last_step, step.at_s);
	// A change of path is followed long enough to see the link settle or climb back.
	const double length =
		condition.repeat_s > 0 || last_step == 0 ? seconds : std::max<double>(seconds, last_step + 15);
	while (since_started() < measure_from + length) {
		const Step &now = step_at(condition, since_started() - measure_from);
		if (&now != in_force) {
			lab.set(NetLab::Direction::AToB, now.forward);
			lab.set(NetLab::Direction::BToA, now.back);
			if (now.forward.loss < in_force->forward.loss)
				burst_ends.push_back(now_ns());
			in_force = &now;
			changes.emplace_back(since_started(), in_force);
		}
		forced += serve();
		std::this_thread::sleep_for(10ms);
	}
	const double ended = since_started();
	const ShownPictures::Figures figures = shown.take();
	const RemoteDecoderStats after = remote_decoder_stats();
	const korvan::TransportStats b_after = first.link.b.snapshot_stats();

	// From each burst's end to the next picture shown.
	double recovery_ms = -1;
	for (int64_t end : burst_ends) {
		const auto next = std::lower_bound(figures.shown_at_ns.begin(), figures.shown_at_ns.end(), end);
		if (next != figures.shown_at_ns.end())
			recovery_ms = std::max(recovery_ms, double(*next - end) / 1e6);
	}
	// The last cap that came in or went down, and the last one that went up or away.
	CapFigures capped;
	double climb_s = -1;
	bool lifted = false;
	for (size_t c = 0; c < changes.size(); ++c) {
		const Impairment &way = changes[c].second->forward;
		const double before_kbps = c > 0 ? changes[c - 1].second->forward.rate_kbps : 0;
		const double to = c + 1 < changes.size() ? changes[c + 1].first : ended;
		const bool raised = c > 0 && before_kbps > 0 && (way.rate_kbps == 0 || way.rate_kbps > before_kbps);
		if (way.rate_kbps > 0 && !raised)
			capped = cap_figures(samples, changes[c].first, to, way.rate_kbps * 1000,
					     way.delay_ms + changes[c].second->back.delay_ms, links.size());
		if (raised) {
			lifted = true;
			climb_s = -1;
			for (const Sample &sample : samples)
				if (sample.t >= changes[c].first && sample.encoder_kbps >= profile_kbps) {
					climb_s = sample.t - changes[c].first;
					break;
				}
		}
	}
	std::string shares;
	for (double share : capped.shares)
		shares += (shares.empty() ? "" : "/") + std::to_string(int(std::lround(share * 100)));
	const auto figure = [](double value, const char *format) {
		char text[32];
		if (value < 0)
			return std::string("-");
		std::snprintf(text, sizeof text, format, value);
		return std::string(text);
	};
	std::printf("%-34s %6llu %6llu %6llu %5llu %4llu %6lld %6.0f %6.0f %4llu %4d %4llu %7.0f %5llu %5llu %5llu "
		    "%6s %6s %6s %6s %6s %7s\n",
		    condition.name, static_cast<unsigned long long>(drawn_count - drawn_before),
		    static_cast<unsigned long long>(first.received - received_before),
		    static_cast<unsigned long long>(figures.shown),
		    static_cast<unsigned long long>(after.video_held - before.video_held),
		    static_cast<unsigned long long>(figures.freezes), static_cast<long long>(figures.longest_still_ms),
		    percentile(figures.delays_ms, 0.5), percentile(figures.delays_ms, 0.99),
		    static_cast<unsigned long long>(b_after.key_frame_requests_sent - b_before.key_frame_requests_sent),
		    forced, static_cast<unsigned long long>(first.key_frames_received - keys_before), recovery_ms,
		    static_cast<unsigned long long>(after.audio_lost - before.audio_lost),
		    static_cast<unsigned long long>(after.audio_recovered - before.audio_recovered),
		    static_cast<unsigned long long>(after.audio_concealed - before.audio_concealed),
		    figure(capped.settle_s, "%.1f").c_str(), figure(capped.rtt_p50, "%.0f").c_str(),
		    figure(capped.rtt_p99, "%.0f").c_str(),
		    figure(capped.sent_bps > 0 ? capped.sent_bps / 1e6 : -1, "%.2f").c_str(),
		    lifted ? figure(climb_s, "%.1f").c_str() : "-",
		    shares.empty() || links.size() < 2 ? "-" : shares.c_str());
	std::fflush(stdout);
	for (auto &bench : links)
		bench->sender.stop();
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

	std::printf("1280x720 30 fps \"Wysoka jakość\", %d s per condition (longer where a path changes)\n", seconds);
	std::printf("%-34s %6s %6s %6s %5s %4s %6s %6s %6s %4s %4s %4s %7s %5s %5s %5s %6s %6s %6s %6s %6s %7s\n",
		    "condition", "drawn", "recvd", "shown", "held", "frz", "longst", "p50ms", "p99ms", "PLI", "forc",
		    "keys", "burst", "a.lst", "a.fec", "a.cnc", "settle", "rtt+50", "rtt+99", "sentMb", "climb",
		    "share%");
	std::map<std::string, duetcast_bench::PictureFigures> ours;
	for (const Condition &condition : bench_conditions()) {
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
		"end to the next picture (ms); a.lst/a.fec/a.cnc: sound packets lost, rebuilt from FEC, concealed; "
		"under a cap (the last one set or lowered): settle: seconds until the sent rate stayed under it; "
		"rtt+50/rtt+99: round trip above the path's own after that (ms); sentMb: Mb/s on the wire after "
		"that; climb: seconds from a cap lifting until the encoder was back at the profile's rate; share%%: "
		"each link's part of the cap\n");
	if (chromium)
		duetcast_bench::ChromiumPairBench().run_and_print(bench_conditions(), only, seconds, ours);
	else
		std::printf("Chromium pair not run: %s\n", why_not.c_str());
	duetcast_sender_test::stop_sender_obs();
	return 0;
}
