// The guard at every C entry point that OBS calls: OBS's C code cannot pass an exception on, so
// whatever the module's C++ throws there is logged and the entry point returns as if it had failed.
#pragma once

#include "log/duetcast-log.hpp"

#include <exception>
#include <type_traits>

namespace korvan {

namespace detail {

// Called inside a catch block: logs the exception in flight as "<where>: <what>".
inline void log_escaped_exception(const char *where) noexcept
{
	try {
		throw;
	} catch (const std::exception &e) {
		KD_LOG(LOG_ERROR, "%s: %s", where, e.what());
	} catch (...) {
		KD_LOG(LOG_ERROR, "%s: unknown exception", where);
	}
}

} // namespace detail

// Runs fn on the calling thread; what it throws is logged and goes no further.
template <typename Fn> void guarded(const char *where, Fn &&fn) noexcept
{
	try {
		fn();
	} catch (...) {
		detail::log_escaped_exception(where);
	}
}

// The same for an entry point with a result: fn's result, or `fallback` when fn threw.
template <typename Fn>
std::invoke_result_t<Fn> guarded(const char *where, std::invoke_result_t<Fn> fallback, Fn &&fn) noexcept
{
	try {
		return fn();
	} catch (...) {
		detail::log_escaped_exception(where);
		return fallback;
	}
}

} // namespace korvan
