// The module's entry points: OBS finds these eight by their C names, and nothing else is exported.
// Those that run the module's C++ go through guarded(); the others only call libobs's C functions.
#include "dock/dock.hpp"
#include "duetcast-version.hpp"
#include "common/module-text.hpp"
#include "log/duetcast-log.hpp"
#include "log/guarded.hpp"
#include "remote/remote-source.hpp"
#include "sender/media-output.hpp"

#include <obs-module.h>
#include <rtc/global.hpp>
#include <util/text-lookup.h>

#include <chrono>
#include <future>

namespace {

// Written only on the thread that loads the module.
obs_module_t *module_handle = nullptr;

} // namespace

MODULE_EXPORT void obs_module_set_pointer(obs_module_t *module)
{
	module_handle = module;
}

// The libobs API version of the headers the module is built against: OBS refuses a module that
// claims a newer major version than its own.
MODULE_EXPORT uint32_t obs_module_ver(void)
{
	return LIBOBS_API_VER;
}

MODULE_EXPORT void obs_module_set_locale(const char *locale)
{
	// Polish fills in any key the requested locale lacks.
	set_module_lookup(obs_module_load_locale(module_handle, "pl-PL", locale));
}

MODULE_EXPORT void obs_module_free_locale(void)
{
	set_module_lookup(nullptr);
}

MODULE_EXPORT bool obs_module_get_string(const char *lookup_string, const char **translated_string)
{
	return text_lookup_getstr(module_lookup(), lookup_string, translated_string);
}

MODULE_EXPORT const char *obs_module_description(void)
{
	return "Korvan Duetcast native OBS integration";
}

MODULE_EXPORT bool obs_module_load(void)
{
	return korvan::guarded("obs_module_load", false, [] {
		obs_register_source_s(&remote_source_info, sizeof(remote_source_info));
		register_media_output();
		build_dock();
		KD_LOG(LOG_INFO, "loaded version " DUETCAST_VERSION "; bounded 20 Mbps quality profile ready");
		return true;
	});
}

// The WebRTC library ends some of its threads in the background; they run this module's code, so
// they are waited for here. Bounded: a thread stuck in the network must not hang OBS's exit.
MODULE_EXPORT void obs_module_unload(void)
{
	korvan::guarded("obs_module_unload", [] {
		if (rtc::Cleanup().wait_for(std::chrono::seconds(5)) != std::future_status::ready)
			KD_LOG(LOG_WARNING, "WebRTC threads still running at unload");
	});
}
