// Process-wide settings of the library: where its log lines go, and the wait for its threads.
#pragma once

#include "common.hpp"

#include <future>

namespace rtc {

enum class LogLevel { None = 0, Fatal = 1, Error = 2, Warning = 3, Info = 4, Debug = 5, Verbose = 6 };

using LogCallback = std::function<void(LogLevel level, string message)>;

// Lines up to `level` go to `callback` (standard error without one). The default is Warning to
// standard error. The callback may run on any of the library's threads.
RTC_CPP_EXPORT void InitLogger(LogLevel level, LogCallback callback = nullptr);

// Does now, and waits for, what the first connection of the process would otherwise start: the
// process's certificate and libsrtp's initialisation (tens of milliseconds). Optional.
RTC_CPP_EXPORT void Preload();

// Completes once every thread the library started for connections and sockets that are gone has
// ended. Close every connection and socket first; wait on the result (with a time limit) before
// the code of the library may disappear, e.g. before a plug-in is unloaded.
RTC_CPP_EXPORT std::shared_future<void> Cleanup();

RTC_CPP_EXPORT std::ostream &operator<<(std::ostream &out, LogLevel level);

} // namespace rtc
