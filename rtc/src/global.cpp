#include "rtc/global.hpp"

#include "core/log.hpp"
#include "core/threadregistry.hpp"
#include "dtls/certificate.hpp"
#include "srtp/srtpsession.hpp"

#include <atomic>
#include <iostream>
#include <mutex>

namespace rtc {

namespace {

std::atomic<LogLevel> gLevel{LogLevel::Warning};
std::mutex gLogMutex;
std::shared_ptr<const LogCallback> gLogCallback;

} // namespace

void InitLogger(LogLevel level, LogCallback callback)
{
	auto stored = callback ? std::make_shared<const LogCallback>(std::move(callback)) : nullptr;
	std::lock_guard<std::mutex> lock(gLogMutex);
	gLogCallback = std::move(stored);
	gLevel = level;
}

void Preload()
{
	impl::Certificate::forConfiguration(Configuration{}).wait();
	// Waits for the thread that made the certificate; a failure shows again when keys are set.
	impl::guarded("libsrtp", impl::SrtpSession::initialise);
}

std::shared_future<void> Cleanup()
{
	return impl::threads::cleanup();
}

std::ostream &operator<<(std::ostream &out, LogLevel level)
{
	static const char *const names[] = {"none", "fatal", "error", "warning", "info", "debug", "verbose"};
	auto index = size_t(level);
	return out << (index < std::size(names) ? names[index] : "unknown");
}

namespace impl {

void log(LogLevel level, const string &message) noexcept
{
	if (level == LogLevel::None || int(level) > int(gLevel.load()))
		return;
	try {
		std::shared_ptr<const LogCallback> callback;
		{
			std::lock_guard<std::mutex> lock(gLogMutex);
			callback = gLogCallback;
		}
		if (callback)
			(*callback)(level, message);
		else
			std::cerr << "rtc " << level << ": " << message << std::endl;
	} catch (...) {
		// A failing log line is dropped: logging happens where nothing may throw.
	}
}

} // namespace impl

} // namespace rtc
