// The project's one log macro, for every subsystem: each line goes through OBS's blog with the
// module's prefix.
#pragma once

#include <util/base.h>

#define KD_LOG(level, format, ...) blog(level, "[Korvan Duetcast] " format, ##__VA_ARGS__)
