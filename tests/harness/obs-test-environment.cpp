/*
 * Runs headless libobs with the module under test for the whole test program and gives tests
 * access to both. SetUp fills the module pointer that the static accessors read, and TearDown
 * clears it before the host stops. The log observer appends each line to a list that the log
 * functions read under the same mutex.
 */
#include "harness/obs-test-environment.hpp"
#include "support/module-hooks.hpp"

#include <util/platform.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace duetcast_test {
namespace {

ObsTestEnvironment *current = nullptr;
obs_module_t *loaded_module = nullptr;

std::mutex log_mutex;
std::vector<std::string> recorded_log;

} // namespace

ObsTestEnvironment::ObsTestEnvironment(std::string module_file, std::string module_data)
    : file(std::move(module_file)), data(std::move(module_data))
{
	current = this;
}

void ObsTestEnvironment::SetUp()
{
	// Set before the host starts, so that start-up lines are recorded too.
	set_log_observer([](int, const std::string &line) {
		std::lock_guard<std::mutex> lock(log_mutex);
		recorded_log.push_back(line);
	});
	std::string error;
	ASSERT_TRUE(host.start(error)) << error;
	loaded_module = host.load_module(file, data, error);
	ASSERT_NE(loaded_module, nullptr) << error;
}

void ObsTestEnvironment::TearDown()
{
	loaded_module = nullptr;
	const long leaked = host.stop();
	// Removed only after the stop, which keeps the lines logged during shutdown.
	set_log_observer({});
	EXPECT_EQ(leaked, 0) << "libobs allocations left after obs_shutdown";
}

obs_module_t *ObsTestEnvironment::module()
{
	return loaded_module;
}

const std::string &ObsTestEnvironment::module_file()
{
	return current->file;
}

void *ObsTestEnvironment::module_symbol(const char *name)
{
	return loaded_module ? os_dlsym(obs_get_module_lib(loaded_module), name) : nullptr;
}

const DuetcastTestHooks &ObsTestEnvironment::hooks()
{
	// Looked up once, on the first call, and kept from then on, so that call has to come after
	// SetUp has loaded the module.
	static const DuetcastTestHooks *table = module_test_hooks(loaded_module);
	if (!table)
		throw std::runtime_error("the module under test has no hook table");
	return *table;
}

std::vector<std::string> log_lines()
{
	std::lock_guard<std::mutex> lock(log_mutex);
	return recorded_log;
}

size_t count_log_lines(const std::string &fragment)
{
	std::lock_guard<std::mutex> lock(log_mutex);
	size_t count = 0;
	// A line counts once, however often it holds the fragment.
	for (const std::string &line : recorded_log)
		count += line.find(fragment) != std::string::npos;
	return count;
}

void clear_log()
{
	std::lock_guard<std::mutex> lock(log_mutex);
	recorded_log.clear();
}

OBSSourceAutoRelease create_remote_source(const char *name)
{
	return obs_source_create("korvan_duetcast_remote", name, nullptr, nullptr);
}

bool wait_until(const std::function<bool()> &done, int timeout_ms)
{
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
	while (!done()) {
		// Checks once more after the deadline, so a condition that came true during the last sleep
		// still counts.
		if (std::chrono::steady_clock::now() >= deadline)
			return done();
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	return true;
}

} // namespace duetcast_test
