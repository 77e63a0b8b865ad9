// The module exports its eight OBS entry points and nothing else; the test build adds only the
// hook table.
#include "elf-file.hpp"

#include <gtest/gtest.h>

namespace {

const std::set<std::string> entry_points = {
	"obs_module_set_pointer", "obs_module_ver",         "obs_module_set_locale", "obs_module_free_locale",
	"obs_module_get_string",  "obs_module_description", "obs_module_load",       "obs_module_unload",
};

TEST(ModuleExports, ShippedModuleExportsExactlyTheEightEntryPoints)
{
	const auto info = duetcast_test::read_elf_dynamic_info(SHIPPED_MODULE_FILE);
	EXPECT_EQ(info.defined_symbols, entry_points);
}

TEST(ModuleExports, TestBuildAddsOnlyTheHookTable)
{
	auto expected = entry_points;
	expected.insert("korvan_duetcast_test_hooks");
	EXPECT_EQ(duetcast_test::read_elf_dynamic_info(HOOKS_MODULE_FILE).defined_symbols, expected);
}

} // namespace
