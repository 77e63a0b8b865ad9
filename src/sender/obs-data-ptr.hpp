// An owning handle for an obs_data_t: the reference is released when the handle goes.
#pragma once

#include <obs.h>

#include <memory>

namespace korvan {

struct DataDeleter {
	void operator()(obs_data_t *data) const { obs_data_release(data); }
};
using DataPtr = std::unique_ptr<obs_data_t, DataDeleter>;

} // namespace korvan
