// Finding the hook table in a loaded test build of the module.
#pragma once

#include "harness/duetcast-test-hooks.hpp"

#include <obs.h>
#include <util/platform.h>

namespace duetcast_test {

// Null when the module is the shipped one, which exports no hook table.
inline const DuetcastTestHooks *module_test_hooks(obs_module_t *module)
{
	if (!module)
		return nullptr;
	auto get = reinterpret_cast<DuetcastTestHooksFunction>(
		os_dlsym(obs_get_module_lib(module), kDuetcastTestHooksSymbol));
	const DuetcastTestHooks *hooks = get ? get() : nullptr;
	return hooks && hooks->version >= 1 ? hooks : nullptr;
}

} // namespace duetcast_test
