// Headless libobs started the way OBS starts it, for the tests, the demo and the benchmarks.
// Needs an X display (the test command runs everything under a private Xvfb).
#pragma once

#include <obs.h>

#include <filesystem>
#include <functional>
#include <string>

namespace duetcast_test {

class ObsHost {
public:
	ObsHost() = default;
	~ObsHost();
	ObsHost(const ObsHost &) = delete;
	ObsHost &operator=(const ObsHost &) = delete;

	// obs_startup with a private module config folder, 1280x720 30 fps OpenGL video, 48 kHz stereo
	// audio and the stock modules that need no QApplication. Returns false with a reason on failure.
	bool start(std::string &error);
	// Opens and initialises one module file the way OBS does; null on failure.
	obs_module_t *load_module(const std::string &bin_path, const std::string &data_path, std::string &error);
	// Shuts libobs down; returns the number of libobs allocations still alive afterwards.
	long stop();

	bool running() const { return started; }

private:
	bool started = false;
	std::filesystem::path config_dir;
};

// Whether libobs's log lines are printed to stderr (they are by default).
void set_log_echo(bool echo);

// Calls each line that libobs logs (level, text) besides printing it; pass an empty function to stop.
void set_log_observer(std::function<void(int, const std::string &)> observer);

} // namespace duetcast_test
