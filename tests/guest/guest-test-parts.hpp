// The parts of the guest page tests: the guest (guest_page_driver.js with one headless Chromium
// on the service's page), the OBS side (a duetcast-dock-peer process), the files Chromium's
// camera and microphone play, and accounts on the service. Each part is driven from one thread.
#pragma once

#include "childprocess.hpp"

#include <boost/json.hpp>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "clients.hpp"
#include "in_process_server.hpp"

namespace guest_test {

// The dock-peer signs in with this password; the guests share it.
inline const std::string kPassword = "tajne-haslo-123";
// The guest's camera file: 640x480, left half this colour (Y, U, V), right half another.
constexpr int kCameraWidth = 640, kCameraHeight = 480;
constexpr int kCameraY = 81, kCameraU = 90, kCameraV = 240;

// One answer line of the OBS side, read word by word: "picture <ns> <y> <u> <v> <w>x<h>",
// "tone <peak> <ratio>", "code <invite code>".
struct Answer {
	explicit Answer(const std::string &line) : in(line) { in >> tag; }
	template <class T> T next()
	{
		T value{};
		in >> value;
		return value;
	}
	std::istringstream in;
	std::string tag;
};

std::int64_t monotonic_ns();

struct Account {
	std::string id;
	std::string name;
};

// Through the service on 127.0.0.1:port (seen from the calling thread's network namespace).
Account register_account(std::uint16_t port, const std::string &name);
std::string access_token(std::uint16_t port, const std::string &name);

// The Chromium's camera and microphone: a picture of two flat colours and a 440 Hz tone. `noisy`:
// the camera's right half is fresh noise in each of its pictures instead, which costs the encoder
// all the rate it is given.
class MediaFiles {
public:
	explicit MediaFiles(bool noisy = false);
	std::string camera() const { return (dir.path() / "camera.y4m").string(); }
	std::string microphone() const { return (dir.path() / "microphone.wav").string(); }

private:
	duetcast::testing::TempDir dir;
};

// The guest: guest_page_driver.js with one headless Chromium on the service's page. `prefix`
// runs the driver (and so Chromium) through another program first, e.g. into a namespace.
class Guest {
public:
	Guest(const std::string &url, const MediaFiles &media, bool deny_camera = false,
	      const std::vector<std::string> &prefix = {});
	// Types into the page's fields and clicks "Dołącz"; the monotonic time of the click.
	std::int64_t join(const std::string &login, const std::string &password, const std::string &code,
			  bool create_account = false);
	// Waits until the page's status line starts with `start`; its whole text, or the failure.
	std::string wait_status(const std::string &start, int timeout_ms = 20000);
	std::string error_text();
	// What the page's remote video shows once it plays; null when it never did.
	boost::json::value playing();
	void screenshot(const std::string &path);
	// From now on each picture the remote video shows is noted (see the driver's FRAMES).
	void watch();
	// Notes the time now under `name`.
	void mark(const std::string &name);
	// The marks, the pictures shown since watch() and the video's getStats figures; null on failure.
	boost::json::value frames();
	// The received and sent video's getStats figures now (see the driver's STATS); null on failure.
	boost::json::value stats();
	std::string transcript() const { return driver.transcript(); }

private:
	peertest::ChildProcess driver;
};

// The OBS side: duetcast-dock-peer, driven one line at a time; its log goes to a file. `prefix` as
// for Guest.
class ObsSide {
public:
	explicit ObsSide(const std::vector<std::string> &prefix = {});
	~ObsSide();
	std::string ask(const std::string &command);

private:
	std::string log;
	peertest::ChildProcess process;
};

} // namespace guest_test
