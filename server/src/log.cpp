/*
 * Builds one JSON line per event and writes it to stderr. Formatting happens before the mutex is
 * taken, so threads wait for each other only while writing.
 */
#include "log.hpp"

#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace duetcast {
namespace {

std::atomic<bool> quiet_mode{false};
std::mutex write_mutex;

std::string utc_now()
{
	const auto now = std::chrono::system_clock::now();
	const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
	// The part within the current second: 1500 ms since the epoch leaves 500, printed as .500.
	const auto millis =
		std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
	std::tm tm{};
	// Fills the caller's tm, so concurrent calls share no static buffer.
	gmtime_r(&seconds, &tm);
	char buf[64];
	std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
		      tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(millis));
	return buf;
}

} // namespace

void Log::set_quiet(bool quiet)
{
	quiet_mode = quiet;
}

void Log::write(std::string_view level, std::string_view event, Fields fields)
{
	if (quiet_mode && level == "info")
		return;
	boost::json::object line;
	line["ts"] = utc_now();
	line["level"] = level;
	line["event"] = event;
	// Keys are unique in the object: a field named ts, level or event replaces the value set
	// above.
	for (const auto &[key, value] : fields)
		line[key] = value;
	const std::string text = boost::json::serialize(line) + "\n";
	std::lock_guard<std::mutex> lock(write_mutex);
	std::fwrite(text.data(), 1, text.size(), stderr);
	std::fflush(stderr);
}

} // namespace duetcast
