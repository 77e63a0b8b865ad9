// The headless main job: headless libobs loads the module's test build, a remote source is
// created, and a generated H.264 + Opus stream is delivered through the receiver in real time
// while the decoder status is printed once a second.
//
// Usage: duetcast-headless-demo [--seconds N] [--module FILE] [--data FOLDER] [--verbose]
// Prints the plug-in's own log lines; --verbose prints all of libobs's.
#include "support/media-generator.hpp"
#include "support/module-hooks.hpp"
#include "support/obs-host.hpp"
#include "support/stream-delivery.hpp"

#include <obs.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

struct Options {
	int seconds = 5;
	std::string module = DUETCAST_HOOKS_MODULE_FILE;
	std::string data = DUETCAST_MODULE_DATA;
	bool verbose = false;
};

// Returns false at the first unknown argument, and also when an option that needs a value comes
// last. A length that is zero, negative or not a number becomes 1 second.
bool parse(int argc, char **argv, Options &options)
{
	for (int i = 1; i < argc; i++) {
		const std::string arg = argv[i];
		const bool has_value = i + 1 < argc;
		if (arg == "--seconds" && has_value)
			options.seconds = std::max(1, std::atoi(argv[++i]));
		else if (arg == "--module" && has_value)
			options.module = argv[++i];
		else if (arg == "--data" && has_value)
			options.data = argv[++i];
		else if (arg == "--verbose")
			options.verbose = true;
		else
			return false;
	}
	return true;
}

void print_status(const char *when, const RemoteDecoderStats &stats)
{
	std::printf("%-8s decoder V:%llu A:%llu · errors V:%llu A:%llu · receiving: %s\n", when,
		    static_cast<unsigned long long>(stats.video_frames),
		    static_cast<unsigned long long>(stats.audio_frames),
		    static_cast<unsigned long long>(stats.video_errors),
		    static_cast<unsigned long long>(stats.audio_errors), stats.has_active_decoder ? "yes" : "no");
	// Flushed so that each status line appears at once even when stdout is a pipe.
	std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
	Options options;
	if (!parse(argc, argv, options)) {
		std::fprintf(stderr, "usage: %s [--seconds N] [--module FILE] [--data FOLDER] [--verbose]\n", argv[0]);
		// Status 2 means bad usage; 1 stands for a failed setup or a stream that was not decoded
		// completely.
		return 2;
	}

	duetcast_test::VideoStreamOptions video_options;
	video_options.width = 1280;
	video_options.height = 720;
	video_options.bitrate_kbps = 4000;
	video_options.moving = true;
	std::printf("encoding %d s of 1280x720 H.264 at 4 Mb/s and Opus ...\n", options.seconds);
	const auto video = duetcast_test::encode_h264(video_options, options.seconds * video_options.fps);
	// Fifty packets per second means 20 ms each, so the default 5 seconds ask for 250.
	const auto audio = duetcast_test::encode_opus(options.seconds * 50);

	duetcast_test::set_log_echo(options.verbose);
	if (!options.verbose) {
		// Installed before the host starts, so lines logged during startup and module loading pass
		// through it too.
		duetcast_test::set_log_observer([](int, const std::string &line) {
			if (line.find("[Korvan Duetcast]") != std::string::npos)
				std::printf("log: %s\n", line.c_str());
		});
	}
	duetcast_test::ObsHost host;
	std::string error;
	if (!host.start(error)) {
		std::fprintf(stderr, "headless libobs: %s\n", error.c_str());
		return 1;
	}
	obs_module_t *module = host.load_module(options.module, options.data, error);
	const DuetcastTestHooks *hooks = duetcast_test::module_test_hooks(module);
	// One check covers both a module that failed to load and one without a hook table; the message
	// tells them apart by the module pointer.
	if (!hooks) {
		std::fprintf(stderr, "module %s: %s\n", options.module.c_str(),
			     module ? "no hook table (the shipped build cannot be fed directly)" : error.c_str());
		return 1;
	}

	int result = 1;
	{
		// The enclosing block ends this reference before the destroy queue is drained and the host
		// stopped, so the source does not outlive libobs.
		OBSSourceAutoRelease source = obs_source_create("korvan_duetcast_remote", "demo", nullptr, nullptr);
		std::printf("source type \"%s\" created\n", obs_source_get_display_name("korvan_duetcast_remote"));

		int reported = 0;
		duetcast_test::deliver_in_real_time(
			video, audio, *hooks, [&](const korvan::EncodedFrame &frame, bool, double) {
				// Truncating to whole seconds prints one line when a new second is reached: 0.98
				// gives 0 and stays silent, 1.0 prints t=1s, and 1.02 gives 1 again and is
				// skipped.
				const int second = static_cast<int>(frame.timestamp);
				if (second > reported) {
					reported = second;
					print_status(("t=" + std::to_string(second) + "s").c_str(),
						     hooks->remote_decoder_stats());
				}
			});

		// OBS's video thread takes the newest picture up on its next tick.
		for (int tick = 0; tick < 100; tick++) {
			// Polls up to 100 times, 10 ms apart, so for about a second. A frame obtained here
			// must be released to the source. If none appears, the run goes on and the result is
			// unaffected.
			if (obs_source_frame *shown = obs_source_get_frame(source)) {
				std::printf("OBS shows the remote source at %ux%u\n", shown->width, shown->height);
				obs_source_release_frame(source, shown);
				break;
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		}
		const RemoteDecoderStats stats = hooks->remote_decoder_stats();
		print_status("final", stats);
		// Success needs exact counts as well as zero errors: 249 of 250 audio packets decoded
		// fails the run even if no error was counted.
		result = stats.video_frames == video.size() && stats.audio_frames == audio.size() &&
					 stats.video_errors == 0 && stats.audio_errors == 0
				 ? 0
				 : 1;
	}
	// libobs destroys sources on a separate thread, so the released source may still be pending
	// here; this waits for it before shutdown.
	obs_wait_for_destroy_queue();
	host.stop();
	// Cleared only after the host has stopped, so log lines from shutdown are still printed.
	duetcast_test::set_log_observer({});
	std::printf("%s\n", result == 0 ? "demo finished: every frame decoded" : "demo finished WITH ERRORS");
	return result;
}
