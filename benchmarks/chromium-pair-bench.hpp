// The Chromium side of duetcast-network-bench: the same path conditions run between two headless
// Chromium browsers, one in each side namespace of a network lab, sending H.264 at 1280x720 30 fps
// at the plug-in's "Wysoka jakość" rate (chromium-bench.js drives them, chromium-bench.html is
// their page). Its figures are printed beside the plug-in's, with the ratio where one makes sense.
//
// Needs root (the lab), /usr/bin/chromium, node and playwright-core (scripts/install-deps.sh).
// Not thread-safe: one thread runs it.
#pragma once

#include "bench-conditions.hpp"

#include <map>
#include <string>
#include <vector>

namespace duetcast_bench {

// The plug-in's figures for one condition that have a Chromium counterpart; negative: not measured.
struct PictureFigures {
	double shown = -1, freezes = -1, longest_ms = -1, p50_ms = -1, p99_ms = -1, burst_ms = -1;
};

class ChromiumPairBench {
public:
	// Whether Chromium, node and playwright-core are here; `why` says what is missing.
	static bool available(std::string &why);

	// Runs each condition whose name holds `only` for `seconds` and prints a table of Chromium's
	// figures, each row followed by the ratio to `ours` (by condition name) where the plug-in ran it.
	void run_and_print(const std::vector<Condition> &conditions, const std::string &only, int seconds,
			   const std::map<std::string, PictureFigures> &ours);

private:
	// key=value figures from the driver (see chromium-bench.js); throws with the driver's words.
	std::map<std::string, std::string> run(const Condition &condition, int seconds);
};

} // namespace duetcast_bench
