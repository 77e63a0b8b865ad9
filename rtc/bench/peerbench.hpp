// One side of the two-process peer benchmark: a peer connection with a video and an audio track
// in both directions, signalled through a SignalPipe, sending for the configured duration.
#pragma once

#include "options.hpp"
#include "report.hpp"

#include <optional>

namespace bench {

// The offerer also collects the answerer's report and returns it as the second value.
std::pair<std::optional<Report>, std::optional<Report>> runPeer(const Options &options, int fd, bool offerer);

} // namespace bench
