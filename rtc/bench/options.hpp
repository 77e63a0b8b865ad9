// What the benchmark runs: read from the command line.
#pragma once

#include <string>

namespace bench {

struct Options {
	double durationSeconds = 10;
	double videoMbps = 20;
	double fps = 30;
	double keyFrameSeconds = 2;
	double audioKbps = 96;
	double audioPacketSeconds = 0.02;
	std::string mode = "peers"; // "peers": two processes over loopback; "chains": handlers only;
				    // "connect": connection set-up time only
	unsigned runs = 10;         // connections set up in connect mode
	bool warm = false;          // connect mode: measure each process's second connection
	bool preload = false;       // connect mode: each process calls rtc::Preload() first

	// Exits with usage text on --help or a flag it does not know.
	static Options Parse(int argc, char **argv);
};

} // namespace bench
