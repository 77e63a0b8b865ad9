// rtc-bench: media through the library at a given rate, both ways, printing CPU cost per media
// second, frames delivered and delivery delay for each side; or the set-up time of connections.
#include "chainbench.hpp"
#include "connectbench.hpp"
#include "options.hpp"
#include "peerbench.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

void printHeader(const bench::Options &options, const char *what)
{
	std::printf("rtc-bench: %s\n", what);
	std::printf("  %.1f s of H.264-sized video at %.1f Mb/s, %.0f fps, key frame every %.1f s; audio %.0f kb/s in "
		    "%.0f ms packets; both directions\n",
		    options.durationSeconds, options.videoMbps, options.fps, options.keyFrameSeconds, options.audioKbps,
		    options.audioPacketSeconds * 1000);
}

int runPeersMode(const bench::Options &options)
{
	int fds[2];
	if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
		std::perror("socketpair");
		return 1;
	}
	std::fflush(stdout);
	// Each side in its own process, so that each one's CPU time is its own.
	const pid_t child = fork();
	if (child < 0) {
		std::perror("fork");
		return 1;
	}
	if (child == 0) {
		::close(fds[0]);
		auto result = bench::runPeer(options, fds[1], false);
		std::fflush(stdout);
		_exit(result.first ? 0 : 1);
	}
	::close(fds[1]);
	printHeader(options, "two peer connections in two processes over loopback (ICE, DTLS-SRTP)");
	auto [mine, theirs] = bench::runPeer(options, fds[0], true);

	int status = 0;
	bool exited = false;
	for (int i = 0; i < 100 && !exited; ++i) {
		exited = waitpid(child, &status, WNOHANG) == child;
		if (!exited)
			std::this_thread::sleep_for(std::chrono::milliseconds(100));
	}
	if (!exited) {
		kill(child, SIGKILL);
		waitpid(child, &status, 0);
	}
	if (!mine || !theirs) {
		std::fprintf(stderr, "rtc-bench: the peers did not complete the run\n");
		return 1;
	}
	mine->print();
	theirs->print();
	return 0;
}

int runChainsMode(const bench::Options &options)
{
	printHeader(options, "media handler chains back to back in one process (no ICE, DTLS or SRTP; "
			     "CPU is per direction: packetizing, depacketizing and RTCP)");
	auto [a, b] = bench::runChains(options);
	a.print();
	b.print();
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	const auto options = bench::Options::Parse(argc, argv);
	if (options.mode == "connect")
		return bench::runConnect(options);
	return options.mode == "chains" ? runChainsMode(options) : runPeersMode(options);
}
