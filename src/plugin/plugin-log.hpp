// The plug-in's one log macro: every line goes through OBS's blog with the module prefix.
#pragma once

#include <util/base.h>

#define KD_LOG(level, format, ...) blog(level, "[Korvan Duetcast] " format, ##__VA_ARGS__)
