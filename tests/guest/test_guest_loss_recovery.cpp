// The guest page (headless Chromium in one side of the network lab) after a burst of heavy loss
// on the way from OBS: once the path is clean again, the picture it shows moves again within a
// second. The OBS side (duetcast-dock-peer: headless libobs, the module, its sender) and the
// service are in the other side; the lab's forwarder between them drops half of the packets from
// OBS to the guest for two seconds. Prints the figures it judged.
#include "guest-test-parts.hpp"
#include "lab-guest-session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using namespace guest_test;
using duetcast_test::Impairment;
using duetcast_test::NetLab;

// A still longer than this is no moving picture (30 pictures a second on a busy machine).
constexpr double kStillMs = 300;

struct Watched {
	std::vector<double> at; // when each picture was shown, ms
	double burst = 0, end = 0;
	json::object before, after;

	explicit Watched(const json::value &report)
	{
		const auto &r = report.as_object();
		for (const auto &frame : r.at("frames").as_array())
			at.push_back(frame.as_array()[0].to_number<double>());
		burst = r.at("marks").at("burst").to_number<double>();
		end = r.at("marks").at("end").to_number<double>();
		before = r.at("before").as_object();
		after = r.at("after").as_object();
	}
	double grew(const char *key) const
	{
		const auto figure = [key](const json::object &o) {
			return o.contains(key) ? o.at(key).to_number<double>() : 0;
		};
		return figure(after) - figure(before);
	}
	int shown_between(double from, double to) const
	{
		return int(std::count_if(at.begin(), at.end(), [&](double t) { return t >= from && t < to; }));
	}
	// The longest time without a new picture within [from, to).
	double longest_still(double from, double to) const
	{
		double last = from, longest = 0;
		for (double t : at)
			if (t >= from && t < to) {
				longest = std::max(longest, t - last);
				last = t;
			}
		return std::max(longest, to - last);
	}
	double first_after_ms() const
	{
		const auto first = std::lower_bound(at.begin(), at.end(), end);
		return first == at.end() ? -1 : *first - end;
	}
	// From the burst's end to the first picture after which the pictures keep coming (no still
	// over kStillMs) for a second; negative when that never happened.
	double moving_again_ms() const
	{
		for (size_t i = 0; i < at.size(); i++)
			if (at[i] >= end && at.back() >= at[i] + 1000 && longest_still(at[i], at[i] + 1000) <= kStillMs)
				return at[i] - end;
		return -1;
	}
};

TEST(GuestLossRecovery, PictureMovesAgainWithinASecondOfALossBurstsEnd)
{
	if (!std::filesystem::exists("/usr/bin/chromium") ||
	    !std::filesystem::exists(PLAYWRIGHT_NODE_MODULES "/playwright-core"))
		GTEST_SKIP() << "Chromium or playwright-core (scripts/install-deps.sh) is missing";

	NetLab lab(DUETCAST_NETLAB_FORWARDER); // fails with the reason where namespaces cannot be made
	Impairment clean;
	clean.delay_ms = 20; // a 40 ms round trip, so retransmission alone cannot hide the burst
	lab.set_both(clean);

	MediaFiles media;
	LabGuestSession session(lab, media);
	Guest &browser = *session.browser;
	browser.watch();
	std::this_thread::sleep_for(2s);
	Impairment burst = clean;
	burst.loss = 0.5;
	lab.set(NetLab::Direction::AToB, burst);
	browser.mark("burst");
	std::this_thread::sleep_for(2s);
	lab.set(NetLab::Direction::AToB, clean);
	browser.mark("end");
	std::this_thread::sleep_for(4s);
	const json::value report = browser.frames();
	ASSERT_TRUE(report.is_object()) << browser.transcript();
	const Watched w(report);

	const double moving_again = w.moving_again_ms();
	std::printf(
		"[ figures  ] pictures shown: %d in the 2 s before the burst, %d during it (longest still %.0f ms), "
		"%d in the 4 s after, the first %.0f ms after its end; moving again %.0f ms after its end; PLI "
		"%.0f, FIR %.0f, NACK %.0f, key frames decoded %.0f, freezes %.0f (%.0f ms)\n",
		w.shown_between(w.burst - 2000, w.burst), w.shown_between(w.burst, w.end),
		w.longest_still(w.burst, w.end), w.shown_between(w.end, w.end + 4000), w.first_after_ms(), moving_again,
		w.grew("pliCount"), w.grew("firCount"), w.grew("nackCount"), w.grew("keyFramesDecoded"),
		w.grew("freezeCount"), w.grew("totalFreezesDuration") * 1000);
	EXPECT_GE(w.shown_between(w.burst - 2000, w.burst), 15) << "the picture did not move before the burst";
	// The burst must hurt, or the recovery says nothing.
	EXPECT_TRUE(w.longest_still(w.burst, w.end) > kStillMs || w.grew("pliCount") > 0)
		<< "the burst neither stopped the picture nor made the page ask for a key frame";
	EXPECT_GE(moving_again, 0) << "the picture did not move again";
	EXPECT_LE(moving_again, 1000) << "the picture moved again only " << moving_again << " ms after the burst";
}

} // namespace
