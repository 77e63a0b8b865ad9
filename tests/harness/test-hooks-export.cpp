// The one extra export of the module's test build.
#include "harness/duetcast-test-hooks.hpp"

#include "dock/dock.hpp"
#include "harness/transport-link.hpp"

#include <obs-module.h>

MODULE_EXPORT const DuetcastTestHooks *korvan_duetcast_test_hooks(void)
{
	// The values are positional and must follow the field order of DuetcastTestHooks. Being
	// static, the table outlives the call that returns its address.
	static const DuetcastTestHooks hooks = {
		kDuetcastTestHooksVersion, sizeof(DuetcastTestHooks), on_remote_video_frame,
		on_remote_audio_frame,     remote_decoder_stats,      create_dock_widget,
		duetcast_test::start_transport_link, duetcast_test::transport_link_stopped,
		duetcast_test::finish_transport_link,
	};
	return &hooks;
}
