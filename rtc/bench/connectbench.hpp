// rtc-bench --mode connect: each run sets up one connection between two fresh processes and shows
// when each step of it happened, from the library's debug log lines and the API's callbacks.
#pragma once

#include "options.hpp"

namespace bench {

// Prints a row of milestones per run, then the median, p90 and max of each phase; returns the
// process exit status (1 when a run did not connect).
int runConnect(const Options &options);

} // namespace bench
