// main() of a test program that runs against headless libobs; compiled into each such program with
// the module file and data folder it loads.
#include "harness/obs-test-environment.hpp"

int main(int argc, char **argv)
{
	testing::InitGoogleTest(&argc, argv);
	testing::AddGlobalTestEnvironment(
		new duetcast_test::ObsTestEnvironment(DUETCAST_TEST_MODULE_FILE, DUETCAST_TEST_MODULE_DATA));
	return RUN_ALL_TESTS();
}
