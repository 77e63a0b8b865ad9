/*
 * Runs the server and turns the way it ends into an exit code: 0 after a normal stop, 2 for a
 * configuration error, 1 for another standard exception.
 */
#include "config.hpp"
#include "log.hpp"
#include "server.hpp"

#include <cstdio>
#include <exception>

#include <sys/resource.h>

namespace {

// Each room holds two sockets; lift the soft descriptor limit to what the system allows.
void raise_descriptor_limit()
{
	rlimit limit{};
	if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
		// A process may raise its soft limit up to the hard one without privileges; if the call
		// fails, the old limit stays.
		limit.rlim_cur = limit.rlim_max;
		setrlimit(RLIMIT_NOFILE, &limit);
	}
}

} // namespace

int main(int argc, char **argv)
{
	using namespace duetcast;
	raise_descriptor_limit();
	try {
		Config config = ConfigLoader::load(argc, argv, ConfigLoader::process_environment());
		Server server(std::move(config));
		server.start();
		server.stop_on_signals();
		server.run();
		Log::info("stopped");
		return 0;
	} catch (const ConfigError &e) {
		std::fprintf(stderr, "duetcast-server: %s\n", e.what());
		return 2;
	} catch (const std::exception &e) {
		Log::error("fatal", {{"what", e.what()}});
		return 1;
	}
}
