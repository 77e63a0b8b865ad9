// The dock's link line for what the transport knows at a status tick.
#include "dock/link-line.hpp"

#include <gtest/gtest.h>

namespace {

// An rtt_ms or loss_fraction of -1 means not measured, and expected then lacks that part; 0 is a
// real reading and is shown, as in "RTT 0 ms" or "straty 0,0 %".
struct LinkCase {
	const char *name;
	korvan::LinkPath path;
	int rtt_ms;
	// Bits per second received, then sent, then whether the path holds sending down. A row may
	// stop early, as {4'230'000} does; with no send rate, expected has no "wysyłanie" part.
	LinkRates rates;
	double loss_fraction;
	const char *expected;
};

TEST(LinkLine, SaysWayRoundTripRatesAndLossInPolish)
{
	// Rates turn from kb/s to Mb/s at a million: 850'400 gives "850 kb/s", 1'000'000 gives "1,0
	// Mb/s". Megabits are rounded to one decimal, so 12'560'000 reads "12,6".
	const LinkCase cases[] = {
		{"direct",
		 korvan::LinkPath::Direct,
		 48,
		 {4'230'000},
		 -1,
		 "Łącze: bezpośrednio · RTT 48 ms · odbiór 4,2 Mb/s"},
		{"through TURN",
		 korvan::LinkPath::Relayed,
		 120,
		 {12'000'000},
		 -1,
		 "Łącze: przez serwer TURN · RTT 120 ms · odbiór 12,0 Mb/s"},
		{"below a megabit",
		 korvan::LinkPath::Direct,
		 3,
		 {850'400},
		 -1,
		 "Łącze: bezpośrednio · RTT 3 ms · odbiór 850 kb/s"},
		{"nothing measured yet", korvan::LinkPath::Unknown, -1, {0}, -1, "Łącze: odbiór 0 kb/s"},
		{"a negative rate is none",
		 korvan::LinkPath::Direct,
		 0,
		 {-5},
		 -1,
		 "Łącze: bezpośrednio · RTT 0 ms · odbiór 0 kb/s"},
		{"sending at the profile's rate, nothing lost",
		 korvan::LinkPath::Direct,
		 48,
		 {4'230'000, 12'560'000},
		 0,
		 "Łącze: bezpośrednio · RTT 48 ms · wysyłanie 12,6 Mb/s · odbiór 4,2 Mb/s · straty 0,0 %"},
		{"held under the profile by the path",
		 korvan::LinkPath::Direct,
		 48,
		 {4'230'000, 2'910'000, true},
		 0.004,
		 "Łącze: bezpośrednio · RTT 48 ms · wysyłanie 2,9 Mb/s (ograniczone przez łącze) · odbiór 4,2 Mb/s · "
		 "straty 0,4 %"},
		{"held to a trickle through TURN",
		 korvan::LinkPath::Relayed,
		 210,
		 {0, 310'000, true},
		 0.25,
		 "Łącze: przez serwer TURN · RTT 210 ms · wysyłanie 310 kb/s (ograniczone przez łącze) · odbiór 0 kb/s "
		 "· "
		 "straty 25,0 %"},
		{"a report of all lost",
		 korvan::LinkPath::Direct,
		 48,
		 {0, 1'000'000},
		 1.0,
		 "Łącze: bezpośrednio · RTT 48 ms · wysyłanie 1,0 Mb/s · odbiór 0 kb/s · straty 100,0 %"},
		{"held, but not sending: no sending part",
		 korvan::LinkPath::Direct,
		 48,
		 {0, 0, true},
		 -1,
		 "Łącze: bezpośrednio · RTT 48 ms · odbiór 0 kb/s"},
	};
	for (const LinkCase &c : cases) {
		// A fresh object for each row, so no figure carries over from the row before.
		korvan::TransportStats stats;
		stats.path = c.path;
		stats.rtt_ms = c.rtt_ms;
		stats.loss_fraction = c.loss_fraction;
		EXPECT_EQ(link_line(stats, c.rates).toStdString(), c.expected) << c.name;
	}
}

} // namespace
