#include "remote/remote-source.hpp"
#include "remote/remote-receiver.hpp"
#include "log/guarded.hpp"
#include "common/module-text.hpp"

namespace {

obs_source_info make_remote_source_info()
{
	obs_source_info info = {};
	info.id = "korvan_duetcast_remote";
	info.type = OBS_SOURCE_TYPE_INPUT;
	info.output_flags = OBS_SOURCE_VIDEO | OBS_SOURCE_AUDIO | OBS_SOURCE_ASYNC;
	info.get_name = remote_source_get_name;
	info.create = remote_source_create;
	info.destroy = remote_source_destroy;
	info.get_properties = remote_source_properties;
	return info;
}

} // namespace

obs_source_info remote_source_info = make_remote_source_info();

const char *remote_source_get_name(void *)
{
	return module_text("RemoteSource.Name");
}

void *remote_source_create(obs_data_t *, obs_source_t *source)
{
	// OBS takes a null result as a source that could not be created.
	return korvan::guarded("remote_source_create", static_cast<void *>(nullptr), [source]() -> void * {
		auto remote = std::make_unique<RemoteSource>();
		remote->source = source;
		// Show each picture as it arrives instead of buffering by timestamp.
		obs_source_set_async_unbuffered(source, true);
		remote->decoder = create_remote_decoder(source);
		register_active_decoder(remote->decoder.get());
		return remote.release();
	});
}

void remote_source_destroy(void *data)
{
	auto *remote = static_cast<RemoteSource *>(data);
	korvan::guarded("remote_source_destroy", [remote] {
		// Waits for a decode in progress; afterwards no frame can reach the decoder.
		unregister_active_decoder(remote->decoder.get());
		delete remote;
	});
}

obs_properties_t *remote_source_properties(void *)
{
	obs_properties_t *props = obs_properties_create();
	obs_properties_add_text(
		props, "status",
		"Obraz i dźwięk są pobierane automatycznie od drugiej osoby w aktualnym pokoju Duetcast.",
		OBS_TEXT_INFO);
	return props;
}
