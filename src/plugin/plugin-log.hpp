// The shell's older name for the log header; the macro lives in log/duetcast-log.hpp, which is
// what code below the shell includes.
#pragma once

#include "log/duetcast-log.hpp"
