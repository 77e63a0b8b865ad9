// The GoogleTest environment of every test program that needs OBS: headless libobs is started
// once per program and the module under test is loaded from the build tree through
// obs_open_module + obs_init_module, as OBS loads it.
#pragma once

#include "harness/duetcast-test-hooks.hpp"
#include "support/obs-host.hpp"

#include <gtest/gtest.h>
#include <obs.hpp>

#include <functional>
#include <string>
#include <vector>

namespace duetcast_test {

class ObsTestEnvironment : public testing::Environment {
public:
	ObsTestEnvironment(std::string module_file, std::string module_data);
	void SetUp() override;
	void TearDown() override;

	static obs_module_t *module();
	// The hook table; fails the test when the loaded module is the shipped one, which has none.
	static const DuetcastTestHooks &hooks();
	// Looks up one of the module's exported functions.
	static void *module_symbol(const char *name);
	static const std::string &module_file();

private:
	std::string file;
	std::string data;
	ObsHost host;
};

// Everything libobs logged since the last clear_log(), in order.
std::vector<std::string> log_lines();
size_t count_log_lines(const std::string &fragment);
void clear_log();

// Creates a remote source ("korvan_duetcast_remote") that is released when the handle goes away.
OBSSourceAutoRelease create_remote_source(const char *name = "remote");

// Polls until done() holds or the time runs out; returns done()'s last value.
bool wait_until(const std::function<bool()> &done, int timeout_ms = 5000);

} // namespace duetcast_test
