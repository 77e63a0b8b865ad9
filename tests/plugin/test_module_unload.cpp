// Unloading the module: the WebRTC library's threads run the module's code, so none may still run
// once obs_module_unload has returned; libobs then shuts down cleanly (the harness's tear-down,
// checked under the sanitizers).
#include "harness/obs-test-environment.hpp"

// The WebRTC library names its threads; this reads them.
#include "../../rtc/tests/librarythreads.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace {

using duetcast_test::ObsTestEnvironment;

TEST(ModuleUnload, NoLibraryThreadRunsAfterUnload)
{
	const DuetcastTestHooks &hooks = ObsTestEnvironment::hooks();
	ASSERT_GE(hooks.size, offsetof(DuetcastTestHooks, finish_transport_link) + sizeof(void *));
	auto unload = reinterpret_cast<void (*)()>(ObsTestEnvironment::module_symbol("obs_module_unload"));
	ASSERT_NE(unload, nullptr);

	// Media flows between two of the module's transports; one of them stops itself from inside
	// its frame handler, so its connection is released on the library's own thread.
	duetcast_test::TransportLink *link = hooks.start_transport_link();
	ASSERT_TRUE(hooks.transport_link_stopped(link, 10000));
	hooks.finish_transport_link(link);

	unload();
	EXPECT_EQ(rtctest::libraryThreads(), std::vector<std::string>{});
}

} // namespace
