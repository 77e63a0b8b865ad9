/*
 * Writes the media a browser plays, registers accounts over HTTP, and drives two child processes
 * by sending a command line and waiting a limited time for the answer. A child that does not
 * start, or a click that fails, throws with the transcript or the log's path. Later queries return
 * null or a bracketed text instead, so the caller has to check what it gets. Accounts must be
 * registered before they log in, and both steps use the same password.
 */
#include "guest-test-parts.hpp"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

#include <unistd.h>

namespace guest_test {

namespace json = boost::json;
using namespace std::chrono_literals;
using duetcast::testing::http;

// On Linux this clock is shared by all processes of the machine, so a caller can subtract it from
// a time another process took.
std::int64_t monotonic_ns()
{
	return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
		.count();
}

Account register_account(std::uint16_t port, const std::string &name)
{
	const auto reply = http(port, "POST", "/api/register",
				json::serialize(json::object{{"username", name}, {"password", kPassword}}));
	if (reply.status != 200)
		throw std::runtime_error("registering " + name + " failed: " + reply.body);
	return {std::string(reply.json.at("user").at("id").as_string()), name};
}

std::string access_token(std::uint16_t port, const std::string &name)
{
	const auto reply = http(port, "POST", "/api/login",
				json::serialize(json::object{{"username", name}, {"password", kPassword}}));
	return std::string(reply.json.at("access_token").as_string());
}

MediaFiles::MediaFiles(bool noisy)
{
	std::ofstream video(camera(), std::ios::binary);
	video << "YUV4MPEG2 W" << kCameraWidth << " H" << kCameraHeight << " F30:1 Ip A1:1 C420jpeg\n";
	// Both chroma planes are halved each way: 307200 luma bytes, 76800 each for u and v. The fill
	// is the right half's colour; the loop below overwrites the left half.
	std::string y(kCameraWidth * kCameraHeight, char(41)), u(y.size() / 4, char(240)), v(y.size() / 4, char(110));
	for (int row = 0; row < kCameraHeight; ++row)
		for (int col = 0; col < kCameraWidth / 2; ++col) {
			y[row * kCameraWidth + col] = char(kCameraY);
			u[row / 2 * (kCameraWidth / 2) + col / 2] = char(kCameraU);
			v[row / 2 * (kCameraWidth / 2) + col / 2] = char(kCameraV);
		}
	std::minstd_rand random(23);
	// Noisy gives 30 different pictures, one second at 30 a second; otherwise two identical ones.
	// The noise touches only luma, within 16 to 235.
	for (int frame = 0; frame < (noisy ? 30 : 2); ++frame) {
		if (noisy)
			for (int row = 0; row < kCameraHeight; ++row)
				for (int col = kCameraWidth / 2; col < kCameraWidth; ++col)
					y[row * kCameraWidth + col] = char(16 + random() % 220);
		video << "FRAME\n" << y << u << v;
	}

	const std::uint32_t rate = 48000, samples = rate * 2;
	std::ofstream audio(microphone(), std::ios::binary);
	// Writes the low byte first, as WAV requires: 48000 (0xBB80) in 4 bytes becomes 80 BB 00 00.
	const auto put = [&audio](std::uint32_t value, int bytes) {
		for (int i = 0; i < bytes; ++i)
			audio.put(char(value >> (8 * i) & 0xff));
	};
	audio << "RIFF";
	// The size of what follows this field: 36 header bytes plus 192000 of sound, so 192036.
	put(36 + samples * 2, 4);
	audio << "WAVEfmt ";
	put(16, 4), put(1, 2), put(1, 2), put(rate, 4), put(rate * 2, 4), put(2, 2), put(16, 2);
	audio << "data";
	put(samples * 2, 4);
	// Two seconds hold exactly 880 periods of 440 Hz, so the tone would repeat without a jump.
	for (std::uint32_t i = 0; i < samples; ++i)
		put(std::uint16_t(std::int16_t(16000 * std::sin(2 * M_PI * 440.0 * i / rate))), 2);
}

namespace {

// The prefix's program is looked up on PATH (by env): the child is started by its full path.
std::vector<std::string> prefixed(const std::vector<std::string> &prefix, const std::vector<std::string> &argv)
{
	if (prefix.empty())
		return argv;
	std::vector<std::string> out{"/usr/bin/env"};
	out.insert(out.end(), prefix.begin(), prefix.end());
	out.insert(out.end(), argv.begin(), argv.end());
	return out;
}

} // namespace

Guest::Guest(const std::string &url, const MediaFiles &media, bool deny_camera, const std::vector<std::string> &prefix)
    : driver(prefixed(prefix, {"/usr/bin/env", "node", GUEST_PAGE_DRIVER, url, media.camera(), media.microphone(),
			       deny_camera ? "deny" : "allow"}),
	     {"NODE_PATH=" PLAYWRIGHT_NODE_MODULES})
{
	if (!driver.waitFor("READY", 60s))
		throw std::runtime_error("Chromium did not open the page:\n" + driver.transcript());
}

std::int64_t Guest::join(const std::string &login, const std::string &password, const std::string &code,
			 bool create_account)
{
	driver.writeLine("JOIN " + login + " " + password + " " + code + (create_account ? " create" : ""));
	if (!driver.waitFor("CLICKED", 30s))
		throw std::runtime_error("the click on Dołącz failed:\n" + driver.transcript());
	// Taken once the driver's answer has arrived, so slightly after the click itself.
	return monotonic_ns();
}

std::string Guest::wait_status(const std::string &start, int timeout_ms)
{
	// The wanted text goes last because it may contain spaces. Waiting 10 s beyond the driver's
	// own limit leaves it time to report a failure.
	driver.writeLine("STATUS " + std::to_string(timeout_ms) + " " + start);
	return driver.waitFor("STATUS-TEXT ", std::chrono::milliseconds(timeout_ms) + 10s)
		.value_or("(not shown) " + driver.transcript());
}

std::string Guest::error_text()
{
	driver.writeLine("ERROR 20000");
	return driver.waitFor("ERROR-TEXT ", 30s).value_or("(no error shown) " + driver.transcript());
}

json::value Guest::playing()
{
	driver.writeLine("PLAYING 25000");
	const auto line = driver.waitFor("PLAYING ", 40s);
	return line ? json::parse(*line) : json::value();
}

void Guest::screenshot(const std::string &path)
{
	driver.writeLine("SCREENSHOT " + path);
	driver.waitFor("SAVED", 20s);
}

void Guest::watch()
{
	driver.writeLine("WATCH");
	if (!driver.waitFor("WATCHING", 20s))
		throw std::runtime_error("the page's video cannot be watched:\n" + driver.transcript());
}

void Guest::mark(const std::string &name)
{
	driver.writeLine("MARK " + name);
	driver.waitFor("MARKED", 10s);
}

json::value Guest::frames()
{
	driver.writeLine("FRAMES");
	const auto line = driver.waitFor("FRAMES ", 30s);
	return line ? json::parse(*line) : json::value();
}

json::value Guest::stats()
{
	driver.writeLine("STATS");
	const auto line = driver.waitFor("STATS ", 30s);
	return line ? json::parse(*line) : json::value();
}

// The shell only redirects stderr to the log; exec then replaces it with the peer. The log's path
// must be set before the process starts, which the members' declaration order ensures.
ObsSide::ObsSide(const std::vector<std::string> &prefix)
    : log((std::filesystem::temp_directory_path() / ("guest-obs-side-" + std::to_string(getpid()) + ".log")).string()),
      process(prefixed(prefix, {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>\"$GUEST_OBS_LOG\"", DUETCAST_DOCK_PEER,
				DUETCAST_TEST_MODULE_FILE, DUETCAST_TEST_MODULE_DATA}),
	      {"GUEST_OBS_LOG=" + log})
{
	if (!process.waitFor("ready", 60s))
		throw std::runtime_error("the OBS side did not start; see " + log);
}

ObsSide::~ObsSide()
{
	process.writeLine("quit");
	process.wait(15s);
}

std::string ObsSide::ask(const std::string &command)
{
	process.writeLine(command);
	// On a timeout the answer's first word is "(no", which matches no tag a caller expects.
	return process.readLine(45s).value_or("(no answer; see " + log + ")");
}

} // namespace guest_test
