// Congestion control across the network lab: the whole sending road (headless libobs, OBS's x264
// at the 12 Mb/s "Wysoka jakość" profile, the transport) into a path capped at 3 Mb/s with a
// bounded queue. The sent rate settles under the cap within a bounded time, stays well above a third
// of it after that, and the far side keeps getting a moving picture. Prints the figures of every second.
#include "sender-fixture.hpp"
#include "transport-test-support.hpp"

#include "lab-link.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

namespace duetcast_sender_test {
namespace {

using Clock = std::chrono::steady_clock;
using duetcast_test::LabLink;
using duetcast_test::NetLab;

const auto *environment = testing::AddGlobalTestEnvironment(new SenderObsEnvironment);

constexpr double cap_bps = 3e6;

class CongestionLabTest : public SenderFixture {};

TEST_F(CongestionLabTest, SentRateSettlesUnderACapAndThePictureKeepsMoving)
{
	NetLab lab(DUETCAST_NETLAB_FORWARDER);
	using duetcast_test::Impairment;
	lab.set(NetLab::Direction::AToB, Impairment::round_trip(20).capped(cap_bps, 300));
	lab.set(NetLab::Direction::BToA, Impairment::round_trip(20));

	LabLink link(lab);
	std::atomic<uint64_t> pictures{0};
	std::atomic<int64_t> last_picture_ms{0};
	const auto begun = Clock::now();
	const auto since = [&] {
		return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun).count();
	};
	link.b.set_video_frame_handler([&](korvan::EncodedFrame) {
		++pictures;
		last_picture_ms = since();
	});
	// Every report is applied, as the dock does: a raise the sender refused (sooner than a second
	// after its last change) is taken when the estimate is next reported.
	std::atomic<uint32_t> target{0};
	std::atomic<uint64_t> reports{0};
	link.a.set_target_bitrate_handler([&](uint32_t bitrate) {
		target = bitrate;
		++reports;
	});
	const duetcast_test::LabLinkUnhook unhook{sender, link};

	link.start();
	ASSERT_TRUE(wait_until([&] { return link.connected() && link.open(); }, 15000))
		<< "the link did not come up through the lab";
	sender.set_sources("pattern", "tone");
	sender.set_quality("high");
	ASSERT_TRUE(sender.start(&link.a)) << errors.join("; ").toStdString();
	EXPECT_EQ(sender.video_bitrate_kbps(), 12000);

	// The sender's thread applies each new estimate, as the dock's hand-off does.
	std::printf("  s  sent Mb/s  target Mb/s  encoder kb/s  pictures/s  queue drops\n");
	const auto started = Clock::now();
	uint64_t sent_before = link.a.snapshot_stats().bytes_sent, pictures_before = pictures;
	uint64_t drops_before = 0;
	double settled_at = -1;
	int seconds_under = 0, moving_seconds = 0;
	double settled_bits = 0; // sent since settling, over settled_count seconds
	int settled_count = 0;
	uint64_t applied = 0;
	for (int second = 1; second <= 20; ++second) {
		while (Clock::now() < started + std::chrono::seconds(second)) {
			if (const uint64_t r = reports; r != applied) {
				sender.apply_target_bitrate(target);
				applied = r;
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(50));
		}
		const uint64_t sent = link.a.snapshot_stats().bytes_sent;
		const uint64_t drops = lab.stats(NetLab::Direction::AToB).queue_dropped;
		// Encoded payload; the packets' headers add about 5 % on the wire.
		const double sent_bps = double(sent - sent_before) * 8 * 1.05;
		const uint64_t shown = pictures - pictures_before;
		std::printf("%3d  %9.2f  %11.2f  %12d  %10llu  %11llu\n", second, sent_bps / 1e6, target / 1e6,
			    sender.video_bitrate_kbps(), static_cast<unsigned long long>(shown),
			    static_cast<unsigned long long>(drops - drops_before));
		sent_before = sent;
		pictures_before = pictures;
		drops_before = drops;
		seconds_under = sent_bps <= cap_bps ? seconds_under + 1 : 0;
		if (settled_at < 0 && seconds_under == 3)
			settled_at = second - 3;
		if (settled_at >= 0) {
			moving_seconds += shown >= 5;
			settled_bits += sent_bps;
			++settled_count;
		}
		if (settled_at >= 0 && moving_seconds >= 5)
			break;
	}
	const double settled_rate = settled_bits / std::max(settled_count, 1);
	std::printf("settled under the cap after %.0f s; %d seconds with a moving picture after that; "
		    "%.2f Mb/s sent on average since\n",
		    settled_at, moving_seconds, settled_rate / 1e6);
	ASSERT_GE(settled_at, 0) << "the sent rate did not stay under " << cap_bps / 1e6 << " Mb/s";
	EXPECT_LE(settled_at, 10);
	EXPECT_GE(moving_seconds, 5);
	// Under the cap, but not far under it: a sender starved by false alarms of a queue (a third of
	// the cap and less before that was mended) fails here; a loaded machine's encoder still passes.
	EXPECT_GE(settled_rate, 0.4 * cap_bps);
	EXPECT_LT(since() - last_picture_ms, 1000) << "the picture stopped";
	EXPECT_LT(sender.video_bitrate_kbps(), 3000);
	EXPECT_TRUE(errors.isEmpty()) << errors.join("; ").toStdString();
}

} // namespace
} // namespace duetcast_sender_test
