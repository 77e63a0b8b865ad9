// The library's log: lines go where rtc::InitLogger said.
#pragma once

#include "rtc/global.hpp"

namespace rtc::impl {

void log(LogLevel level, const string &message) noexcept;

// Runs `fn` and logs what it throws instead of letting it leave a library thread: the entry
// points of the library's own threads (GLib sources, C callbacks) use it.
template <typename Fn> void guarded(const char *where, Fn &&fn) noexcept
{
	try {
		fn();
	} catch (const std::exception &e) {
		log(LogLevel::Error, string(where) + ": " + e.what());
	} catch (...) {
		log(LogLevel::Error, string(where) + ": unknown exception");
	}
}

} // namespace rtc::impl
