// The dock's link line for what the transport knows at a status tick.
#include "dock/link-line.hpp"

#include <gtest/gtest.h>

namespace {

struct LinkCase {
	const char *name;
	korvan::LinkPath path;
	int rtt_ms;
	double bits_per_second;
	const char *expected;
};

TEST(LinkLine, SaysWayRoundTripAndRateInPolish)
{
	const LinkCase cases[] = {
		{"direct", korvan::LinkPath::Direct, 48, 4'230'000,
		 "Łącze: bezpośrednio · RTT 48 ms · odbiór 4,2 Mb/s"},
		{"through TURN", korvan::LinkPath::Relayed, 120, 12'000'000,
		 "Łącze: przez serwer TURN · RTT 120 ms · odbiór 12,0 Mb/s"},
		{"below a megabit", korvan::LinkPath::Direct, 3, 850'400,
		 "Łącze: bezpośrednio · RTT 3 ms · odbiór 850 kb/s"},
		{"nothing measured yet", korvan::LinkPath::Unknown, -1, 0, "Łącze: odbiór 0 kb/s"},
		{"a negative rate is none", korvan::LinkPath::Direct, 0, -5,
		 "Łącze: bezpośrednio · RTT 0 ms · odbiór 0 kb/s"},
	};
	for (const LinkCase &c : cases) {
		korvan::TransportStats stats;
		stats.path = c.path;
		stats.rtt_ms = c.rtt_ms;
		EXPECT_EQ(link_line(stats, c.bits_per_second).toStdString(), c.expected) << c.name;
	}
}

} // namespace
