#include "options.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bench {

namespace {
[[noreturn]] void usage(const char *program, int status)
{
	std::fprintf(status ? stderr : stdout,
		     "usage: %s [--duration S] [--bitrate MBPS] [--fps N] [--key-interval S] [--audio-kbps K]\n"
		     "          [--mode peers|chains|connect] [--runs N] [--warm] [--preload]\n"
		     "Sends H.264-sized access units and Opus-sized packets both ways and prints the CPU seconds\n"
		     "spent per media second on each side, the frames delivered and their delivery delay.\n"
		     "  peers    two peer connections in two processes over loopback (default)\n"
		     "  chains   the media handler chains back to back in one process, without ICE/DTLS/SRTP\n"
		     "  connect  N connections (--runs, default 10), each between two fresh processes: the time\n"
		     "           from PeerConnection creation to Connected on the offering side, phase by phase;\n"
		     "           --warm: each process sets up and closes one connection before the measured one;\n"
		     "           --preload: each process calls rtc::Preload() before it\n",
		     program);
	std::exit(status);
}
} // namespace

Options Options::Parse(int argc, char **argv)
{
	Options options;
	for (int i = 1; i < argc; ++i) {
		const char *flag = argv[i];
		if (!std::strcmp(flag, "--help") || !std::strcmp(flag, "-h"))
			usage(argv[0], 0);
		if (!std::strcmp(flag, "--warm")) {
			options.warm = true;
			continue;
		}
		if (!std::strcmp(flag, "--preload")) {
			options.preload = true;
			continue;
		}
		if (i + 1 >= argc)
			usage(argv[0], 2);
		const char *value = argv[++i];
		char *end = nullptr;
		const double number = std::strtod(value, &end);
		const bool numeric = end && *end == '\0' && number > 0;
		if (!std::strcmp(flag, "--mode") &&
		    (!std::strcmp(value, "peers") || !std::strcmp(value, "chains") || !std::strcmp(value, "connect")))
			options.mode = value;
		else if (!numeric)
			usage(argv[0], 2);
		else if (!std::strcmp(flag, "--duration"))
			options.durationSeconds = number;
		else if (!std::strcmp(flag, "--bitrate"))
			options.videoMbps = number;
		else if (!std::strcmp(flag, "--fps"))
			options.fps = number;
		else if (!std::strcmp(flag, "--key-interval"))
			options.keyFrameSeconds = number;
		else if (!std::strcmp(flag, "--audio-kbps"))
			options.audioKbps = number;
		else if (!std::strcmp(flag, "--runs") && number <= 100000 && number == unsigned(number))
			options.runs = unsigned(number);
		else
			usage(argv[0], 2);
	}
	return options;
}

} // namespace bench
