// The OBS source type that shows the peer's picture and sound.
#pragma once

#include "remote/remote-decoder.hpp"

#include <obs.h>

#include <memory>

// One instance of the source type, owned by OBS through the pointer create returns.
struct RemoteSource {
	obs_source_t *source = nullptr;
	std::unique_ptr<RemoteDecoder> decoder;
};

// Registered by obs_module_load as "korvan_duetcast_remote".
extern obs_source_info remote_source_info;

const char *remote_source_get_name(void *type_data);
void *remote_source_create(obs_data_t *settings, obs_source_t *source);
void remote_source_destroy(void *data);
obs_properties_t *remote_source_properties(void *data);
