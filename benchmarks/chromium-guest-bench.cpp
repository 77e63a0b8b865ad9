// The guest page's sending through a capped path to the plug-in: does Chromium's sent rate settle
// under the cap on the plug-in's transport-wide congestion feedback? The service and the OBS side
// (duetcast-dock-peer) in side a of the network lab, the guest page's headless Chromium in side b,
// its camera half noise so the encoder spends whatever rate it is given. The path from the guest
// to OBS is free, then capped at 3 Mb/s, then at 1 Mb/s (under what Chromium sends a 640x480
// camera at), then free again. Prints, each second, the rate the page sent, its encoder's target
// and its estimate (availableOutgoingBitrate), and for each cap how long until the rate stayed
// under it. Root only (the lab); prints figures, asserts nothing.
//
// Usage: duetcast-chromium-guest-bench [--seconds N]   (per phase; 15 unless told)
#include "lab-guest-session.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace json = boost::json;
using duetcast_test::Impairment;
using duetcast_test::NetLab;
using namespace guest_test;

double figure(const json::value &stats, const char *key)
{
	const auto *found = stats.is_object() ? stats.as_object().if_contains(key) : nullptr;
	return found && found->is_number() ? found->to_number<double>() : -1;
}

struct Phase {
	const char *name;
	double cap_kbps; // from the guest to OBS; 0: free
};

} // namespace

int main(int argc, char **argv)
{
	int seconds = 15;
	for (int i = 1; i < argc; i++) {
		if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
			seconds = std::max(5, std::atoi(argv[++i]));
		} else {
			std::fprintf(stderr, "usage: %s [--seconds N]\n", argv[0]);
			return 2;
		}
	}
	try {
		NetLab lab(DUETCAST_NETLAB_FORWARDER);
		Impairment free_path;
		free_path.delay_ms = 10;
		lab.set_both(free_path);
		MediaFiles media(true);
		LabGuestSession session(lab, media);
		Guest &guest = *session.browser;

		const Phase phases[] = {{"free", 0}, {"cap 3 Mb/s", 3000}, {"cap 1 Mb/s", 1000}, {"free again", 0}};
		std::printf(
			"guest page (Chromium) -> plug-in, 20 ms RTT, the guest's camera 640x480 30 fps half noise\n");
		std::printf("%5s %-11s %9s %9s %9s %6s %9s %s\n", "t s", "phase", "sent kb/s", "target", "estimate",
			    "RTT ms", "fps/size", "limited by");
		json::value last = guest.stats();
		int t = 0;
		for (const Phase &phase : phases) {
			Impairment path = free_path;
			path.rate_kbps = phase.cap_kbps;
			path.queue_packets = phase.cap_kbps > 0 ? 100 : 0;
			lab.set(NetLab::Direction::BToA, path);
			std::vector<double> rates;
			for (int s = 0; s < seconds; s++, t++) {
				std::this_thread::sleep_for(std::chrono::seconds(1));
				const json::value now = guest.stats();
				const double ms = figure(now, "at") - figure(last, "at");
				const double sent = (figure(now, "sentBytes") - figure(last, "sentBytes")) * 8 / ms;
				rates.push_back(sent);
				std::printf("%5d %-11s %9.0f %9.0f %9.0f %6.0f %5.0f/%-4.0f %s\n", t, phase.name, sent,
					    figure(now, "targetBitrate") / 1000,
					    figure(now, "availableOutgoingBitrate") / 1000, figure(now, "rttMs"),
					    figure(now, "sentFps"), figure(now, "sentWidth"),
					    now.is_object() && now.as_object().contains("limitedBy")
						    ? json::value_to<std::string>(now.at("limitedBy")).c_str()
						    : "-");
				std::fflush(stdout);
				last = now;
			}
			if (phase.cap_kbps > 0) {
				// The first second from which the rate stayed under the cap to the phase's end.
				int settled = seconds;
				while (settled > 0 && rates[settled - 1] <= phase.cap_kbps)
					settled--;
				double mean = 0;
				for (int s = settled; s < seconds; s++)
					mean += rates[s] / std::max(1, seconds - settled);
				if (settled < seconds)
					std::printf(
						"      %s: under the cap from %d s on, %.0f kb/s on average after\n",
						phase.name, settled, mean);
				else
					std::printf("      %s: never settled under the cap\n", phase.name);
			}
		}
		const Answer pictures(session.side.ask("pictures"));
		std::printf("pictures OBS showed from the guest: %s\n", pictures.in.str().c_str());
	} catch (const std::exception &e) {
		std::fprintf(stderr, "%s\n", e.what());
		return 1;
	}
	return 0;
}
