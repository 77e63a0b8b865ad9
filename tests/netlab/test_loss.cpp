// A linked pair through a lossy path: 5 % of the packets lost at random in both directions, a 60 ms
// round trip. The whole road runs: headless libobs with OBS's x264 and Opus, the sending transport
// in one namespace, the receiving one in the other, the receiver and the real remote source. The
// remote source must keep showing the moving pattern, and every picture it hands OBS must be the
// pattern as sent: no smear from a broken reference chain, checked at pixels of each picture.
#include "sender-fixture.hpp"

#include "lab-link.hpp"
#include "remote/opus-stream-decoder.hpp"
#include "remote/remote-receiver.hpp"

#include <util/platform.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace duetcast_sender_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using duetcast_test::LabLink;
using duetcast_test::NetLab;

const auto *environment = testing::AddGlobalTestEnvironment(new SenderObsEnvironment);

// The 640x480 pattern as OBS's 1280x720 canvas shows it: scaled by 1.5, between black pillars.
constexpr uint32_t kLeft = 160, kBarWidth = 240;
constexpr uint32_t kBandTop = 624, kBandBottom = 672; // the moving block's band
constexpr uint32_t kBlockWidth = 48;
// The block is white, but at the low rates a lossy path leaves the encoder its moving edges come
// out some twenty steps above the bar it crosses: it is told from the bar by this much.
constexpr int kBlockLift = 12;

struct Plane {
	const uint8_t *data;
	uint32_t linesize;
	int at(uint32_t x, uint32_t row) const { return data[size_t(row) * linesize + x]; }
};

// What is wrong with a picture of the pattern; empty when it is the pattern. The block's position
// goes to block_x. Samples stay clear of the edges, where scaling and chroma subsampling blur.
std::string fault_in(const Plane &y, const Plane &u, const Plane &v, uint32_t width, uint32_t height, int &block_x)
{
	if (width != 1280 || height != 720)
		return "size " + std::to_string(width) + "x" + std::to_string(height);
	const auto check = [&](uint32_t x, uint32_t row, const Yuv &want, int tolerance) -> std::string {
		const Yuv seen{y.at(x, row), u.at(x / 2, row / 2), v.at(x / 2, row / 2)};
		if (std::abs(seen.y - want.y) <= tolerance && std::abs(seen.u - want.u) <= tolerance &&
		    std::abs(seen.v - want.v) <= tolerance)
			return {};
		return "(" + std::to_string(x) + ", " + std::to_string(row) + ") is (" + std::to_string(seen.y) + ", " +
		       std::to_string(seen.u) + ", " + std::to_string(seen.v) + ")";
	};
	const Yuv black{16, 128, 128};
	for (uint32_t row : {40u, 200u, 360u, 520u, 600u, 700u}) {
		for (uint32_t x : {60u, 1220u})
			if (std::string fault = check(x, row, black, 12); !fault.empty())
				return "pillar " + fault;
		if (row >= kBandTop - 8 && row <= kBandBottom + 8)
			continue;
		for (uint32_t bar = 0; bar < 4; bar++)
			for (uint32_t x : {30u, 90u, 150u, 210u})
				if (std::string fault = check(kLeft + bar * kBarWidth + x, row, kPatternBars[bar], 16);
				    !fault.empty())
					return "bar " + std::to_string(bar) + " " + fault;
	}
	// Across the band: one bright run of the block's width, the bars' brightness elsewhere.
	block_x = -1;
	for (uint32_t row : {kBandTop + 8, (kBandTop + kBandBottom) / 2, kBandBottom - 8}) {
		uint32_t runs = 0, run_start = 0, run_width = 0;
		bool white = false;
		for (uint32_t x = kLeft; x < kLeft + 4 * kBarWidth; x++) {
			// Scaling blurs the bars' edges over a few pixels: no run starts or ends there.
			const uint32_t in_bar = (x - kLeft) % kBarWidth;
			const bool edge = x > kLeft && (in_bar < 4 || in_bar >= kBarWidth - 4);
			const bool now =
				edge ? white : y.at(x, row) - kPatternBars[(x - kLeft) / kBarWidth].y >= kBlockLift;
			if (now && !white) {
				runs++;
				run_start = x;
				run_width = 0;
			}
			run_width += now;
			white = now;
		}
		if (runs != 1 || run_width + 12 < kBlockWidth || run_width > kBlockWidth + 12)
			return "row " + std::to_string(row) + ": " + std::to_string(runs) + " bright runs, the last " +
			       std::to_string(run_width) + " wide";
		if (block_x >= 0 && std::abs(block_x - int(run_start)) > 4)
			return "the block's rows are shifted against each other";
		block_x = int(run_start);
		for (uint32_t x = kLeft + 8; x < kLeft + 4 * kBarWidth - 8; x += 4) {
			const uint32_t bar = (x - kLeft) / kBarWidth;
			const bool near_edge = (x - kLeft) % kBarWidth < 8 || (x - kLeft) % kBarWidth >= kBarWidth - 8;
			if (near_edge || (x + 8 >= run_start && x < run_start + run_width + 8))
				continue;
			if (std::abs(y.at(x, row) - kPatternBars[bar].y) >= kBlockLift)
				return "row " + std::to_string(row) + " x " + std::to_string(x) + ": brightness " +
				       std::to_string(y.at(x, row)) + " in bar " + std::to_string(bar);
		}
	}
	return {};
}

// Checks every new picture the source hands OBS.
class PatternWatch {
public:
	explicit PatternWatch(obs_source_t *source)
	    : watch(source, [this](const obs_source_frame &frame) {
		      if (frame.format == VIDEO_FORMAT_I420)
			      inspect(frame);
	      })
	{
	}

	struct Figures {
		uint64_t pictures = 0, corrupt = 0;
		std::set<int> block_positions;
		int64_t longest_still_ms = 0; // the longest time without a new picture
		std::string first_fault;
		std::optional<Picture> last_good;
	};
	Figures figures()
	{
		std::lock_guard<std::mutex> lock(mutex);
		return seen;
	}
	// From now on, only new pictures count towards the figures.
	void restart()
	{
		std::lock_guard<std::mutex> lock(mutex);
		seen = {};
		last_new = Clock::now();
	}

private:
	void inspect(const obs_source_frame &frame)
	{
		int block_x = -1;
		const std::string fault =
			fault_in({frame.data[0], frame.linesize[0]}, {frame.data[1], frame.linesize[1]},
				 {frame.data[2], frame.linesize[2]}, frame.width, frame.height, block_x);
		const auto now = Clock::now();
		std::lock_guard<std::mutex> lock(mutex);
		seen.pictures++;
		seen.longest_still_ms = std::max<int64_t>(
			seen.longest_still_ms,
			std::chrono::duration_cast<std::chrono::milliseconds>(now - last_new).count());
		last_new = now;
		if (!fault.empty()) {
			if (seen.corrupt++ == 0)
				seen.first_fault = fault;
			return;
		}
		seen.block_positions.insert(block_x);
		if (!seen.last_good || seen.pictures % 30 == 0)
			seen.last_good = Picture::copy_of(frame);
	}

	std::mutex mutex;
	Figures seen;
	Clock::time_point last_new = Clock::now();
	duetcast_test::FrameWatch watch; // last: its thread stops before the figures above go
};

std::string fault_in(const Picture &picture, int &block_x)
{
	return fault_in({picture.y.data(), picture.width}, {picture.u.data(), picture.width / 2},
			{picture.v.data(), picture.width / 2}, picture.width, picture.height, block_x);
}

class LossLabTest : public SenderFixture {};

TEST_F(LossLabTest, FivePercentLossKeepsTheMovingPatternAndNeverShowsACorruptPicture)
{
	NetLab lab(DUETCAST_NETLAB_FORWARDER);
	duetcast_test::Impairment lossy;
	lossy.loss = 0.05;
	lossy.delay_ms = 30;
	lab.set_both(lossy);
	lab.seed(NetLab::Direction::AToB, 23);
	lab.seed(NetLab::Direction::BToA, 32);

	OBSSourceAutoRelease remote = create_remote_source();
	PatternWatch watch(remote);
	LabLink link(lab);
	std::atomic<bool> key_frame_asked{false};
	std::atomic<uint32_t> target{0};
	link.a.set_key_frame_request_handler([&] { key_frame_asked = true; });
	link.a.set_target_bitrate_handler([&](uint32_t bitrate) { target = bitrate; });
	link.b.set_video_frame_handler([](korvan::EncodedFrame frame) { on_remote_video_frame(std::move(frame)); });
	// How much of the sender's sound carries in-band FEC data for the packet before.
	std::atomic<uint64_t> audio_packets{0}, audio_with_fec{0};
	link.b.set_audio_frame_handler([&](korvan::EncodedFrame frame) {
		audio_packets++;
		audio_with_fec +=
			opus_packet_has_fec(reinterpret_cast<const uint8_t *>(frame.data.data()), frame.data.size());
		on_remote_audio_frame(std::move(frame));
	});
	const duetcast_test::LabLinkUnhook unhook{sender, link};

	link.start();
	ASSERT_TRUE(wait_until([&] { return link.connected() && link.open(); }, 20000))
		<< "the link did not come up through the lab";
	sender.set_sources("pattern", "tone");
	ASSERT_TRUE(sender.start(&link.a)) << errors.join("; ").toStdString();

	// This thread owns the sender, as the dock's thread does: it answers the peer's key frame
	// requests and follows the path's estimate.
	int forced = 0;
	uint32_t applied = 0;
	const auto serve_for = [&](std::chrono::milliseconds span, const std::function<bool()> &done) {
		for (const auto end = Clock::now() + span; Clock::now() < end;) {
			if (key_frame_asked.exchange(false))
				forced += sender.force_key_frame();
			if (const uint32_t t = target; t != applied) {
				sender.apply_target_bitrate(t);
				applied = t;
			}
			if (done && done())
				return true;
			std::this_thread::sleep_for(20ms);
		}
		return false;
	};
	// Generous: on a loaded machine one encoder restart for a key frame can take many seconds.
	ASSERT_TRUE(serve_for(45s, [&] { return watch.figures().pictures >= 10; })) << "no picture came through";
	const auto lost_before = lab.stats(NetLab::Direction::AToB).lost;
	const RemoteDecoderStats before = remote_decoder_stats();
	const uint64_t held_before = before.video_held;
	watch.restart();
	constexpr auto kRun = 15s;
	serve_for(kRun, {});
	const PatternWatch::Figures figures = watch.figures();
	const korvan::TransportStats receiving = link.b.snapshot_stats();
	const duetcast_test::DirectionStats path = lab.stats(NetLab::Direction::AToB);
	std::printf("in %lld s: %llu pictures shown, %llu corrupt, %zu block positions, longest still %lld ms; "
		    "%llu packets lost on the way, %llu pictures held, %llu key frames asked, %d forced, round trip "
		    "%d ms, video at %d kb/s\n",
		    static_cast<long long>(kRun.count()), static_cast<unsigned long long>(figures.pictures),
		    static_cast<unsigned long long>(figures.corrupt), figures.block_positions.size(),
		    static_cast<long long>(figures.longest_still_ms),
		    static_cast<unsigned long long>(path.lost - lost_before),
		    static_cast<unsigned long long>(remote_decoder_stats().video_held - held_before),
		    static_cast<unsigned long long>(receiving.key_frame_requests_sent), forced, receiving.rtt_ms,
		    sender.video_bitrate_kbps());

	const RemoteDecoderStats after = remote_decoder_stats();
	std::printf("sound: %llu packets, %llu with FEC data; %llu lost, %llu recovered by FEC, %llu concealed\n",
		    static_cast<unsigned long long>(audio_packets.load()),
		    static_cast<unsigned long long>(audio_with_fec.load()),
		    static_cast<unsigned long long>(after.audio_lost - before.audio_lost),
		    static_cast<unsigned long long>(after.audio_recovered - before.audio_recovered),
		    static_cast<unsigned long long>(after.audio_concealed - before.audio_concealed));
	// Printed, not checked: the pause of the sender's encoders restarting for a key frame also
	// looks like lost sound from here.
	EXPECT_GT(path.lost - lost_before, 20u) << "the path lost too little to tell anything";
	EXPECT_EQ(figures.corrupt, 0u) << "first: " << figures.first_fault;
	// Moving: pictures keep coming, each showing the block somewhere else, and no stall outlasts
	// the sender's answer to a key frame request. How many of the 30 a second arrive, and how
	// long the stills are, is the network benchmark's figure: on a busy machine OBS renders only
	// a fraction of them at either end, and restarting the encoders for a key frame (libobs 29
	// has no other way) has taken up to several seconds, so the bounds here are loose.
	EXPECT_GE(figures.pictures, 10u);
	EXPECT_GE(figures.block_positions.size(), 5u);
	EXPECT_LT(figures.longest_still_ms, 8000);
	EXPECT_TRUE(errors.isEmpty()) << errors.join("; ").toStdString();

	// The check itself sees a smear: a second block where the last good picture had none.
	ASSERT_TRUE(figures.last_good.has_value());
	Picture smeared = *figures.last_good;
	int block_x = -1;
	ASSERT_EQ(fault_in(smeared, block_x), "");
	const uint32_t ghost = block_x < 640 ? 900 : 300;
	for (uint32_t row = kBandTop; row < kBandBottom; row++)
		std::fill_n(&smeared.y[row * smeared.width + ghost], kBlockWidth, uint8_t(235));
	EXPECT_NE(fault_in(smeared, block_x), "");
}

} // namespace
} // namespace duetcast_sender_test
