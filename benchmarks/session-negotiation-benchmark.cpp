// Negotiation time of two sessions through the real service on loopback: from the second member's
// "joined" to "connected" on each side, with host candidates and with relay candidates only
// (a local coturn), and how many offers each side made on the way. Prints medians over the runs.
//
// Usage: duetcast-session-negotiation-benchmark [--runs N]   (run inside a loopback-only namespace)
#include "local-service.hpp"
#include "negotiation.hpp"
#include "signaling-proxy.hpp"

#include <QCoreApplication>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace korvan;
using namespace korvan::test;

double median(std::vector<double> values)
{
	if (values.empty())
		return 0.0;
	std::sort(values.begin(), values.end());
	const size_t n = values.size();
	return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double ms_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to)
{
	return std::chrono::duration<double, std::milli>(to - from).count();
}

void measure(const char *label, LocalService::Ice ice, int runs)
{
	LocalService service(ice);
	if (!service.port()) {
		std::fprintf(stderr, "%s: the service did not start\n%s\n", label, service.log().c_str());
		return;
	}
	SignalingProxy proxy(service.port(), ice == LocalService::Ice::Turn);
	std::vector<double> offerer_ms, answerer_ms, offerer_offers, answerer_offers;
	int failed = 0;
	for (int run = 0; run < runs; run++) {
		// Alternate who created the room.
		auto meeting = meet(proxy.base_url(), run % 2 ? Creator::Answerer : Creator::Offerer);
		if (!meeting) {
			failed++;
			continue;
		}
		Side &offerer = *meeting->offerer;
		Side &answerer = meeting->offerer == meeting->creator.get() ? *meeting->joiner : *meeting->creator;
		if (!wait_until([&] { return offerer.connected() && answerer.connected(); }, 20s)) {
			failed++;
			continue;
		}
		const auto joined = meeting->joiner->log.time_of("status: Pokój połączony — oczekiwanie na PC B");
		offerer_ms.push_back(ms_between(*joined, *offerer.log.time_of("status: connected")));
		answerer_ms.push_back(ms_between(*joined, *answerer.log.time_of("status: connected")));
		offerer_offers.push_back(
			double(offers_to(proxy, DuetcastSessionTestAccess::user_id(answerer.session))));
		answerer_offers.push_back(
			double(offers_to(proxy, DuetcastSessionTestAccess::user_id(offerer.session))));
		std::printf("%s run %d: offerer %.1f ms, answerer %.1f ms, offers %g/%g\n", label, run + 1,
			    offerer_ms.back(), answerer_ms.back(), offerer_offers.back(), answerer_offers.back());
	}
	std::printf("%s: median of %zu runs (%d failed): joined -> connected offerer %.1f ms, answerer %.1f ms; "
		    "offers made: offerer median %g (max %g), answerer max %g\n",
		    label, offerer_ms.size(), failed, median(offerer_ms), median(answerer_ms), median(offerer_offers),
		    offerer_offers.empty() ? 0.0 : *std::max_element(offerer_offers.begin(), offerer_offers.end()),
		    answerer_offers.empty() ? 0.0 : *std::max_element(answerer_offers.begin(), answerer_offers.end()));
	std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
	QCoreApplication app(argc, argv);
	int runs = 10;
	for (int i = 1; i + 1 < argc; i++)
		if (std::strcmp(argv[i], "--runs") == 0)
			runs = std::max(1, std::atoi(argv[i + 1]));
	measure("host", LocalService::Ice::Stun, runs);
	measure("relay-only", LocalService::Ice::Turn, runs);
	return 0;
}
