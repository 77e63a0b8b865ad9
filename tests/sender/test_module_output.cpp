// The module as OBS loads it registers the private output type after the remote source type.
#include "duetcast-version.hpp"
#include "harness/obs-test-environment.hpp"

#include <gtest/gtest.h>
#include <obs.hpp>

#include <cstring>

namespace {

TEST(ModuleOutputTest, ModuleRegistersThePrivateOutputType)
{
	bool listed = false;
	const char *id = nullptr;
	for (size_t i = 0; obs_enum_output_types(i, &id); i++)
		listed = listed || std::strcmp(id, "korvan_duetcast_output") == 0;
	EXPECT_TRUE(listed);
	EXPECT_STREQ(obs_output_get_display_name("korvan_duetcast_output"), "Korvan Duetcast WebRTC Output");
	EXPECT_EQ(obs_get_output_flags("korvan_duetcast_output"), 7u);

	// Without the sender's state the output never starts.
	OBSOutputAutoRelease output = obs_output_create("korvan_duetcast_output", "Korvan Duetcast", nullptr, nullptr);
	ASSERT_NE(output.Get(), nullptr);
	EXPECT_FALSE(obs_output_start(output));
	EXPECT_EQ(duetcast_test::count_log_lines("[Korvan Duetcast] loaded version " DUETCAST_VERSION), 1u);
}

} // namespace
