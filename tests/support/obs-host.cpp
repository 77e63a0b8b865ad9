/*
 * Brings up libobs without the OBS window and takes it down again. start() installs the log
 * handler first, so that startup messages already pass through it, then runs obs_startup, sets
 * video and audio, and loads the stock modules last. load_module() adds a single module to the
 * running host, and stop(), which the destructor also calls, shuts libobs down and deletes the
 * temporary config folder. The echo flag and the observer are process-wide, not tied to one host,
 * and may be changed while libobs logs from its own threads.
 */
#include "support/obs-host.hpp"

#include <util/base.h>
#include <util/bmem.h>
#include <util/platform.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <set>

namespace duetcast_test {
namespace {

std::atomic<bool> echo_log{true};
std::mutex observer_mutex;
std::function<void(int, const std::string &)> log_observer;

void log_to_stderr(int level, const char *format, va_list args, void *)
{
	// vsnprintf cuts a longer line to 4095 characters and still ends it with a null.
	char text[4096];
	vsnprintf(text, sizeof(text), format, args);
	if (echo_log)
		std::fprintf(stderr, "%s\n", text);
	// The observer is copied under the lock but called after it is released, so it may log or call
	// set_log_observer itself without waiting on its own lock.
	std::function<void(int, const std::string &)> observer;
	{
		std::lock_guard<std::mutex> lock(observer_mutex);
		observer = log_observer;
	}
	if (observer)
		observer(level, text);
}

// The stock modules that create Qt widgets and abort without a QApplication, and our own module,
// which may already be installed in the user's plug-in folder: the caller loads it from the build.
const std::set<std::string> skipped_modules = {"frontend-tools", "decklink-output-ui", "decklink-captions",
					       "obs-websocket", "korvan-duetcast"};

void load_stock_module(void *param, const obs_module_info2 *info)
{
	auto *seen = static_cast<std::set<std::string> *>(param);
	// The first module found under a name wins: a second copy in another folder fails the insert
	// and is passed over.
	if (skipped_modules.count(info->name) || !seen->insert(info->name).second)
		return;
	obs_module_t *module = nullptr;
	if (obs_open_module(&module, info->bin_path, info->data_path) == MODULE_SUCCESS)
		obs_init_module(module);
}

} // namespace

void set_log_echo(bool echo)
{
	echo_log = echo;
}

void set_log_observer(std::function<void(int, const std::string &)> observer)
{
	// A line already being logged may still reach the former observer after this returns, since
	// the logger calls its own copy.
	std::lock_guard<std::mutex> lock(observer_mutex);
	log_observer = std::move(observer);
}

ObsHost::~ObsHost()
{
	stop();
}

bool ObsHost::start(std::string &error)
{
	base_set_log_handler(log_to_stderr, nullptr);
	const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
	config_dir = std::filesystem::temp_directory_path() / ("duetcast-obs-" + std::to_string(stamp));
	std::filesystem::create_directories(config_dir);

	if (!obs_startup("en-US", config_dir.string().c_str(), nullptr)) {
		error = "obs_startup failed (is there an X display?)";
		return false;
	}
	// Set before video and audio are tried, so that stop() still shuts libobs down when one of
	// those steps fails.
	started = true;

	obs_video_info video = {};
	video.graphics_module = "libobs-opengl";
	video.fps_num = 30;
	video.fps_den = 1;
	video.base_width = video.output_width = 1280;
	video.base_height = video.output_height = 720;
	video.output_format = VIDEO_FORMAT_NV12;
	video.gpu_conversion = true;
	video.colorspace = VIDEO_CS_709;
	video.range = VIDEO_RANGE_PARTIAL;
	video.scale_type = OBS_SCALE_BICUBIC;
	const int video_result = obs_reset_video(&video);
	if (video_result != OBS_VIDEO_SUCCESS) {
		error = "obs_reset_video failed: " + std::to_string(video_result);
		return false;
	}
	obs_audio_info audio = {};
	audio.samples_per_sec = 48000;
	audio.speakers = SPEAKERS_STEREO;
	if (!obs_reset_audio(&audio)) {
		error = "obs_reset_audio failed";
		return false;
	}

	std::set<std::string> seen;
	// The search calls back before it returns, so the set can live on this stack.
	obs_find_modules2(load_stock_module, &seen);
	obs_post_load_modules();
	return true;
}

obs_module_t *ObsHost::load_module(const std::string &bin_path, const std::string &data_path, std::string &error)
{
	obs_module_t *module = nullptr;
	const int result = obs_open_module(&module, bin_path.c_str(), data_path.c_str());
	if (result != MODULE_SUCCESS) {
		error = "obs_open_module(" + bin_path + ") failed: " + std::to_string(result);
		return nullptr;
	}
	if (!obs_init_module(module)) {
		error = "obs_init_module(" + bin_path + ") failed";
		return nullptr;
	}
	return module;
}

long ObsHost::stop()
{
	if (started) {
		obs_shutdown();
		started = false;
	}
	if (!config_dir.empty()) {
		// The error code overload keeps a failed delete from throwing, which matters because the
		// destructor comes through here.
		std::error_code ignored;
		std::filesystem::remove_all(config_dir, ignored);
		config_dir.clear();
	}
	return bnum_allocs();
}

} // namespace duetcast_test
