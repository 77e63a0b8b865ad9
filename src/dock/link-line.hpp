// The dock's line about the link itself: which way it runs, its round trip and what it carries.
#pragma once

#include "transport/transport-stats.hpp"

#include <QString>

// "Łącze: bezpośrednio · RTT 48 ms · odbiór 4,2 Mb/s"; parts the transport does not know yet are
// left out. received_bits_per_second is the media received over the last status tick.
QString link_line(const korvan::TransportStats &stats, double received_bits_per_second);
