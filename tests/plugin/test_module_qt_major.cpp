// OBS skips a plug-in that links another Qt major than its own: the module may link only the
// configured one.
#include "elf-file.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ModuleQtMajor, LinksNoOtherQtMajor)
{
	const std::string own = "libQt" + std::to_string(EXPECTED_QT_MAJOR);
	for (const char *file : {SHIPPED_MODULE_FILE, HOOKS_MODULE_FILE}) {
		for (const std::string &library : duetcast_test::read_elf_dynamic_info(file).needed) {
			if (library.rfind("libQt", 0) == 0) {
				EXPECT_EQ(library.rfind(own, 0), 0u) << file << " needs " << library;
			}
		}
	}
}

} // namespace

#include <QtGlobal>

namespace {

TEST(ModuleQtMajor, CompiledAgainstTheConfiguredQt)
{
	EXPECT_EQ(QT_VERSION_MAJOR, EXPECTED_QT_MAJOR);
	EXPECT_EQ(std::string(qVersion()).substr(0, 2), std::to_string(EXPECTED_QT_MAJOR) + ".");
}

} // namespace

#include "common/obs-compat.hpp"

#include <obs-frontend-api.h>

namespace {

// The dock is added by id on every libobs the module builds against.
TEST(ModuleQtMajor, DockCanBeAddedById)
{
	bool (*add_dock)(const char *, const char *, void *) = obs_frontend_add_dock_by_id;
	EXPECT_NE(add_dock, nullptr);
}

} // namespace
