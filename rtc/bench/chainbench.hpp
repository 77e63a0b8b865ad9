// The handler chains back to back in one process: each direction on its own thread packetizes,
// depacketizes and answers RTCP, with no ICE, DTLS or SRTP underneath.
#pragma once

#include "options.hpp"
#include "report.hpp"

namespace bench {

std::pair<Report, Report> runChains(const Options &options);

} // namespace bench
