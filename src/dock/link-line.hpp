// The dock's line about the link itself: which way it runs, its round trip, what it carries each
// way and what the peer lost of it.
#pragma once

#include "transport/transport-stats.hpp"

#include <QString>

// The rates of the last status tick, in bit/s.
struct LinkRates {
	double received_bps = 0.0; // media received
	double sent_bps = 0.0;     // everything this side put on the wire; 0: not sending
	// The path's estimate holds the video encoder under the chosen profile's rate.
	bool held_by_path = false;
};

// "Łącze: bezpośrednio · RTT 48 ms · wysyłanie 2,9 Mb/s (ograniczone przez łącze) · odbiór 4,2 Mb/s
// · straty 0,4 %"; parts the transport does not know yet, and sending while nothing is sent, are
// left out.
QString link_line(const korvan::TransportStats &stats, const LinkRates &rates);
