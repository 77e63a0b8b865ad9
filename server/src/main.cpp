#include "config.hpp"
#include "log.hpp"
#include "server.hpp"

#include <cstdio>
#include <exception>

int main(int argc, char **argv)
{
	using namespace duetcast;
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
