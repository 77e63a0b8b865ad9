#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace duetcast {

// One JSON object per line on stderr: {"ts":...,"level":...,"event":...,<fields>}.
// Callers pass only non-secret fields; tokens, passwords and secrets never reach here.
class Log {
public:
	using Fields = std::initializer_list<std::pair<std::string_view, std::string_view>>;

	static void info(std::string_view event, Fields fields = {}) { write("info", event, fields); }
	static void warn(std::string_view event, Fields fields = {}) { write("warn", event, fields); }
	static void error(std::string_view event, Fields fields = {}) { write("error", event, fields); }
	// Tests and benchmarks silence the per-request lines.
	static void set_quiet(bool quiet);

private:
	static void write(std::string_view level, std::string_view event, Fields fields);
};

} // namespace duetcast
