// With no locale files installed the source type's name is its key.
#include "harness/obs-test-environment.hpp"

namespace {

TEST(ModuleWithoutLocale, SourceTypeIsNamedByItsKey)
{
	ASSERT_NE(duetcast_test::ObsTestEnvironment::module(), nullptr);
	EXPECT_STREQ(obs_source_get_display_name("korvan_duetcast_remote"), "RemoteSource.Name");
}

} // namespace
