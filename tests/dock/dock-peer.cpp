// One side of the two-process test: headless libobs with the module under test, its dock in a
// QApplication, a scene with a moving test pattern and a tone, and a remote source that shows the
// other side. The parent drives it one line at a time on stdin; every command is carried out
// through the dock's widgets and answered with one line on stdout.
//
// Usage: duetcast-dock-peer <module file> <module data folder>
#include "dock/dock-fixture.hpp"
#include "dock/test-sources.hpp"
#include "support/module-hooks.hpp"
#include "support/obs-host.hpp"

#include <QCheckBox>
#include <QRegularExpression>
#include <QTimer>

#include <obs.hpp>
#include <util/platform.h>

#include <sys/resource.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <deque>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

using namespace duetcast_test;

namespace {

const char *const kPatternName = "Wzór i ton";
const char *const kPassword = "tajne-haslo-123";

// What the remote source shows: the first picture since the last reset (when, and its colour in
// the pattern's flat left half) and the sound since the last reset.
class RemoteProbe {
public:
	explicit RemoteProbe(obs_source_t *source) : source(source), poller([this] { poll(); })
	{
		obs_source_add_audio_capture_callback(source, captured, this);
	}
	~RemoteProbe()
	{
		obs_source_remove_audio_capture_callback(source, captured, this);
		running = false;
		poller.join();
	}

	void reset()
	{
		std::lock_guard<std::mutex> lock(mutex);
		first_picture_ns = 0;
		samples = 0;
		recent.clear();
		peak = 0.0f;
	}
	bool has_picture()
	{
		std::lock_guard<std::mutex> lock(mutex);
		return first_picture_ns != 0;
	}
	std::string picture()
	{
		std::lock_guard<std::mutex> lock(mutex);
		std::ostringstream line;
		line << "picture " << first_picture_ns << ' ' << int(y) << ' ' << int(u) << ' ' << int(v) << ' '
		     << width << 'x' << height;
		return line.str();
	}
	// From here on, counts the pictures that differ from the one before (a held picture does not),
	// starting again after the first gap of half a second: the picture stopped and came back.
	void mark()
	{
		std::lock_guard<std::mutex> lock(mutex);
		marked = true;
		new_since_mark = 0;
		first_new_ns = 0;
	}
	// Every picture that differed from the one before, since the start.
	uint64_t pictures_shown()
	{
		std::lock_guard<std::mutex> lock(mutex);
		return distinct_pictures;
	}
	uint64_t new_pictures()
	{
		std::lock_guard<std::mutex> lock(mutex);
		return new_since_mark;
	}
	// When the picture moved again after the mark (after its gap, if it stopped meanwhile), and
	// the colour of the newest.
	std::string moving()
	{
		std::lock_guard<std::mutex> lock(mutex);
		std::ostringstream line;
		line << "moving " << first_new_ns << ' ' << int(latest_y) << ' ' << int(latest_u) << ' '
		     << int(latest_v);
		return line.str();
	}
	uint64_t sample_count()
	{
		std::lock_guard<std::mutex> lock(mutex);
		return samples;
	}
	// How far 440 Hz stands out over neighbouring frequencies in the newest half second of sound:
	// a spectral measure, which a short gap in the sound cannot move much.
	double tone_ratio()
	{
		std::lock_guard<std::mutex> lock(mutex);
		if (recent.size() < 24000)
			return 0.0;
		double strongest_other = 1e-12;
		for (double other : {330.0, 392.0, 494.0, 550.0, 660.0, 880.0})
			strongest_other = std::max(strongest_other, power_at(other));
		return power_at(440.0) / strongest_other;
	}
	std::string tone()
	{
		const double ratio = tone_ratio();
		std::lock_guard<std::mutex> lock(mutex);
		std::ostringstream line;
		line << "tone " << peak << ' ' << ratio;
		return line.str();
	}

private:
	// Goertzel power of one frequency over the recent samples.
	double power_at(double frequency) const
	{
		const double coefficient = 2.0 * std::cos(2.0 * M_PI * frequency / 48000.0);
		double previous = 0.0, before = 0.0;
		for (float sample : recent) {
			const double current = sample + coefficient * previous - before;
			before = previous;
			previous = current;
		}
		return previous * previous + before * before - coefficient * previous * before;
	}

	// A point of the left half whether the pattern fills the picture or not.
	static void sample_point(const obs_source_frame *frame, uint8_t &y, uint8_t &u, uint8_t &v)
	{
		const uint32_t col = frame->width / 8, row = frame->height / 4;
		y = frame->data[0][row * frame->linesize[0] + col];
		u = frame->data[1][row / 2 * frame->linesize[1] + col / 2];
		v = frame->data[2][row / 2 * frame->linesize[2] + col / 2];
	}

	void poll()
	{
		while (running) {
			if (obs_source_frame *frame = obs_source_get_frame(source)) {
				std::lock_guard<std::mutex> lock(mutex);
				if (frame->format == VIDEO_FORMAT_I420 && frame->timestamp != last_timestamp) {
					const uint64_t now = os_gettime_ns();
					last_timestamp = frame->timestamp;
					distinct_pictures++;
					sample_point(frame, latest_y, latest_u, latest_v);
					if (marked && last_new_ns != 0 && now - last_new_ns >= 500000000ull)
						new_since_mark = 0;
					if (marked && new_since_mark++ == 0)
						first_new_ns = now;
					last_new_ns = now;
				}
				if (!first_picture_ns && frame->format == VIDEO_FORMAT_I420) {
					first_picture_ns = os_gettime_ns();
					sample_point(frame, y, u, v);
					width = frame->width;
					height = frame->height;
				}
				obs_source_release_frame(source, frame);
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
	}

	static void captured(void *param, obs_source_t *, const audio_data *audio, bool muted)
	{
		auto *probe = static_cast<RemoteProbe *>(param);
		const auto *left = reinterpret_cast<const float *>(audio->data[0]);
		if (!left || muted)
			return;
		std::lock_guard<std::mutex> lock(probe->mutex);
		for (uint32_t i = 0; i < audio->frames; ++i) {
			const float sample = left[i];
			probe->peak = std::max(probe->peak, std::fabs(sample));
			// Counted only once the sound is there, so silence before it does not dilute the measure.
			if (probe->peak > 0.05f) {
				probe->recent.push_back(sample);
				if (probe->recent.size() > 24000)
					probe->recent.pop_front();
				probe->samples++;
			}
		}
	}

	obs_source_t *source;
	std::mutex mutex;
	uint64_t first_picture_ns = 0;
	uint8_t y = 0, u = 0, v = 0;
	uint32_t width = 0, height = 0;
	uint64_t last_timestamp = 0;
	uint8_t latest_y = 0, latest_u = 0, latest_v = 0;
	bool marked = false;
	uint64_t new_since_mark = 0, first_new_ns = 0, last_new_ns = 0;
	uint64_t distinct_pictures = 0;
	uint64_t samples = 0;
	std::deque<float> recent;
	float peak = 0.0f;
	std::atomic<bool> running{true};
	std::thread poller;
};

class Peer {
public:
	Peer(const DuetcastTestHooks *hooks) : dock(hooks) {}

	// Carries out one command; returns the answer line.
	std::string run(const std::string &line)
	{
		std::istringstream words(line);
		std::string command;
		words >> command;
		if (command == "on") {
			std::string url, user, mode;
			words >> url >> user >> mode;
			return sign_in(url, user, mode);
		}
		if (command == "create") {
			dock.click("create_room_button");
			if (!pump_until([&] { return !room_code().isEmpty(); }))
				return "error " + lines();
			return "code " + room_code().toStdString();
		}
		if (command == "join") {
			std::string code;
			words >> code;
			const uint64_t clicked = os_gettime_ns();
			dock.set_text("invite_code_edit", QString::fromStdString(code));
			dock.click("join_button");
			if (!pump_until([&] { return room_code() == QString::fromStdString(code); }))
				return "error " + lines();
			return "joined " + std::to_string(clicked);
		}
		if (command == "linked") {
			static const QRegularExpression linked(
				QStringLiteral("^Media: połączone · ścieżki V:OK A:OK · koder obs_x264 · jakość Wysoka "
					       "jakość · audio wysyłane"));
			if (!pump_until([&] { return linked.match(dock.label("media_label")).hasMatch(); }, 20000))
				return "error " + lines();
			return "ok " + lines();
		}
		if (command == "picture") {
			if (!pump_until([&] { return probe->has_picture(); }, 20000))
				return "error " + lines();
			return probe->picture();
		}
		if (command == "tone") {
			// A link that follows an earlier one may start with a jump in the sound's timing, so
			// the tone gets up to four seconds to come out clean.
			if (!pump_until([&] { return probe->sample_count() >= 24000; }, 20000))
				return "error " + probe->tone() + " " + lines();
			pump_until([&] { return probe->tone_ratio() > 20.0 || probe->sample_count() >= 4 * 48000; },
				   10000);
			return probe->tone();
		}
		if (command == "mark") {
			probe->mark();
			return "ok";
		}
		if (command == "moving") {
			// Ten new pictures since the mark: the picture moves again.
			if (!pump_until([&] { return probe->new_pictures() >= 10; }, 40000))
				return "error " + probe->moving() + " " + lines();
			return probe->moving();
		}
		if (command == "pictures")
			return "pictures " + std::to_string(probe->pictures_shown());
		if (command == "status")
			return "status " + lines();
		if (command == "off") {
			if (dock.find<QCheckBox>("master_switch")->isChecked())
				dock.click("master_switch");
			return "ok " + lines();
		}
		if (command == "cpu") {
			rusage usage = {};
			getrusage(RUSAGE_SELF, &usage);
			const double cpu = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
					   (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
			return "cpu " + std::to_string(cpu) + " " + std::to_string(os_gettime_ns() / 1e9);
		}
		if (command == "wait") {
			int milliseconds = 0;
			words >> milliseconds;
			pump_for(milliseconds);
			return "ok";
		}
		return "error unknown command " + command;
	}

	void attach_probe(obs_source_t *remote) { probe = std::make_unique<RemoteProbe>(remote); }
	void release_probe() { probe.reset(); }
	Dock dock;

private:
	std::string sign_in(const std::string &url, const std::string &user, const std::string &mode)
	{
		probe->reset();
		if (!dock.find<QCheckBox>("master_switch")->isChecked())
			dock.click("master_switch");
		// The pattern is the only source of either kind besides the remote source; once chosen it
		// is restored from the settings at every later start.
		dock.choose("video_source_combo", QString::fromUtf8(kPatternName));
		dock.choose("audio_source_combo", QString::fromUtf8(kPatternName));
		dock.set_text("server_edit", QString::fromStdString(url));
		dock.set_text("login_edit", QString::fromStdString(user));
		dock.set_text("password_edit", QString::fromLatin1(kPassword));
		dock.click(mode == "register" ? "register_button" : "login_button");
		if (!pump_until([&] { return dock.label("status_label") == "Zalogowano"; }))
			return "error " + lines();
		return "ok";
	}
	QString room_code() const
	{
		static const QRegularExpression code(QStringLiteral("^Kod pokoju: ([A-Z0-9]{6}) — "));
		return code.match(dock.label("room_code_label")).captured(1);
	}
	std::string lines() const
	{
		return (dock.label("status_label") + QStringLiteral(" | ") + dock.label("media_label")).toStdString();
	}

	std::unique_ptr<RemoteProbe> probe;
};

} // namespace

int main(int argc, char **argv)
{
	if (argc != 3) {
		std::fprintf(stderr, "usage: %s <module file> <module data folder>\n", argv[0]);
		return 2;
	}
	ObsHost host;
	std::string error;
	if (!host.start(error)) {
		std::fprintf(stderr, "%s\n", error.c_str());
		return 1;
	}
	obs_module_t *module = host.load_module(argv[1], argv[2], error);
	const DuetcastTestHooks *hooks = module_test_hooks(module);
	if (!hooks) {
		std::fprintf(stderr, "no test build of the module: %s\n", error.c_str());
		return 1;
	}
	register_test_sources();
	int result = 0;
	{
		QApplication &application = dock_application();
		PrivateSettings settings;

		// The user's own scene: the pattern with its tone on the program output, and the remote
		// source that shows the other side.
		OBSSceneAutoRelease scene = obs_scene_create("Scena");
		OBSSourceAutoRelease pattern = create_input("duetcast_test_av", kPatternName);
		OBSSourceAutoRelease remote = create_input("korvan_duetcast_remote", "Drugi PC");
		obs_scene_add(scene, pattern);
		obs_scene_add(scene, remote);
		obs_set_output_source(0, obs_scene_get_source(scene));

		auto peer = std::make_unique<Peer>(hooks);
		peer->attach_probe(remote);

		// stdin is read on a thread of its own; each line is carried out on the GUI thread.
		std::thread reader([&application, &peer] {
			for (std::string line; std::getline(std::cin, line);) {
				if (line == "quit")
					break;
				QMetaObject::invokeMethod(
					&application,
					[&peer, line] {
						const std::string answer = peer->run(line);
						std::cout << answer << std::endl;
					},
					Qt::QueuedConnection);
			}
			QMetaObject::invokeMethod(
				&application, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
		});
		std::cout << "ready" << std::endl;
		result = application.exec();
		reader.join();

		peer->run("off");
		peer->release_probe();
		peer.reset();
		obs_set_output_source(0, nullptr);
		obs_source_remove(pattern);
		obs_source_remove(remote);
	}
	host.stop();
	return result;
}
