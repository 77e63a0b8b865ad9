/*
 * Runs each path condition in a fresh network lab with a Node.js driver process, then prints the
 * driver's figures as a table. Control goes over a line protocol: the code waits for READY and
 * LINKED, may ask for a warm-up, then sends START, a MARK for changes that matter to the figures,
 * and STOP, which is answered by one FIGURES line. The lab's impairments are switched here while
 * the driver measures, so the marks tell it when a cap or burst changed. An exception ends only
 * its own condition.
 */
#include "chromium-pair-bench.hpp"

#include "childprocess.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace duetcast_bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using duetcast_test::NetLab;

// In bits per second: the driver gets it unscaled, while the table heading divides it by 1000.
constexpr int kProfileBitrate = 12'000'000; // "Wysoka jakość"

// An empty NODE_PATH counts as unset. Both the availability check and the driver's environment use
// this result, so the directory checked is the one node is given.
std::string playwright_modules()
{
	const char *path = std::getenv("NODE_PATH");
	return path && *path ? path : PLAYWRIGHT_NODE_MODULES;
}

void apply(NetLab &lab, const Step &change)
{
	lab.set(NetLab::Direction::AToB, change.forward);
	lab.set(NetLab::Direction::BToA, change.back);
}

// The driver's answer that starts with `prefix`, or an error with what it said.
std::string expect(peertest::ChildProcess &driver, const std::string &prefix, std::chrono::milliseconds limit)
{
	const auto line = driver.waitFor(prefix, limit);
	if (!line)
		throw std::runtime_error("no " + prefix +
					 "from the Chromium driver: " + driver.transcript().substr(0, 300));
	return *line;
}

// One change can send a burst mark and a rate mark together, but never both cap and lift. Removing
// a cap altogether sends no lift, because the new rate is then 0.
void send_marks(peertest::ChildProcess &driver, const PathMarks &marks)
{
	if (marks.burst_end)
		driver.writeLine("MARK burst-end");
	if (marks.cap_kbps > 0)
		driver.writeLine("MARK cap " + std::to_string(int(marks.cap_kbps)));
	if (marks.lift_kbps > 0)
		driver.writeLine("MARK lift " + std::to_string(int(marks.lift_kbps)));
}

// A missing key gives -1 and text that is no number gives 0; ratio() turns both into "-" when they
// are Chromium's.
double number(const std::map<std::string, std::string> &figures, const std::string &key)
{
	const auto found = figures.find(key);
	return found == figures.end() ? -1 : std::atof(found->second.c_str());
}

std::string text(const std::map<std::string, std::string> &figures, const std::string &key)
{
	const auto found = figures.find(key);
	return found == figures.end() ? "-" : found->second;
}

// ours / Chromium, or "-" when either is missing or zero.
std::string ratio(double ours, double chromium)
{
	// Only the divisor must be above zero: 0 for ours still prints 0.00.
	if (ours < 0 || chromium <= 0)
		return "-";
	char out[32];
	std::snprintf(out, sizeof out, "%.2f", ours / chromium);
	return out;
}

} // namespace

// `why` names only the first thing missing and is left untouched on success.
bool ChromiumPairBench::available(std::string &why)
{
	namespace fs = std::filesystem;
	if (!fs::exists("/usr/bin/chromium"))
		why = "no /usr/bin/chromium";
	else if (!fs::exists(playwright_modules() + "/playwright-core"))
		why = "no playwright-core in " + playwright_modules() + " (scripts/install-deps.sh)";
	else if (std::system("command -v node >/dev/null 2>&1") != 0)
		why = "no node";
	else
		return true;
	return false;
}

// The lab is declared before the driver, so the driver is destroyed first, while the lab it was
// started in still exists.
std::map<std::string, std::string> ChromiumPairBench::run(const Condition &condition, int seconds)
{
	NetLab lab(DUETCAST_NETLAB_FORWARDER);
	apply(lab, condition.schedule.front());
	peertest::ChildProcess driver({"/usr/bin/env", "node", CHROMIUM_BENCH_DRIVER,
				       lab.namespace_name(NetLab::Side::A), lab.namespace_name(NetLab::Side::B)},
				      {"NODE_PATH=" + playwright_modules()});
	expect(driver, "READY", 120s);
	driver.writeLine("LINK " + std::to_string(condition.links) + " " + std::to_string(kProfileBitrate));
	expect(driver, "LINKED", 90s);
	// Chromium starts low and climbs for seconds. The measurement starts once it sends near the
	// profile's rate (or near the first cap, when a lower cap comes later), unless the path is capped
	// from the start and stays so: then the climb under the cap is what is measured.
	const double first_cap = condition.schedule.front().forward.rate_kbps;
	// True if any later step lowers the rate, as 10 to 3 Mb/s does; a cap that only lifts leaves
	// it false and skips the warm-up.
	bool cap_drops_later = false;
	for (size_t i = 1; i < condition.schedule.size(); i++)
		cap_drops_later |=
			marks_between(condition.schedule[i - 1].forward, condition.schedule[i].forward).cap_kbps > 0;
	if (first_cap <= 0 || cap_drops_later) {
		// The cap is in kb/s, the target in bits per second. With a first cap of 10000 kb/s it is
		// min(8,000,000, 10,800,000) = 8,000,000; uncapped it is 10,800,000.
		const double wanted =
			first_cap > 0 ? std::min(0.8 * first_cap * 1000, 0.9 * kProfileBitrate) : 0.9 * kProfileBitrate;
		driver.writeLine("WARM 20000 " + std::to_string(int(wanted)));
		std::printf("  (Chromium warm-up for %s: %s)\n", condition.name,
			    expect(driver, "WARMED ", 40s).c_str());
	}
	driver.writeLine("START");
	// The first step has no predecessor, so it is compared with a default Impairment.
	send_marks(driver, marks_between({}, condition.schedule.front().forward));
	const auto start = Clock::now();
	// Points into the caller's schedule, which must stay unchanged during the run.
	const duetcast_test::Impairment *current = &condition.schedule.front().forward;
	size_t next = 1;
	double period_start = 0;
	while (Clock::now() < start + std::chrono::seconds(seconds)) {
		const double t = std::chrono::duration<double>(Clock::now() - start).count();
		// Step times count from the current period. With steps at 0, 4 and 6 s repeating every 10
		// s, changes fall at 4, 6, 14, 16 and so on. A pass applies at most one step.
		if (next < condition.schedule.size() && t >= period_start + condition.schedule[next].at_s) {
			const Step &change = condition.schedule[next++];
			apply(lab, change);
			send_marks(driver, marks_between(*current, change.forward));
			current = &change.forward;
		}
		// A new period starts only after the last step has been applied. The first step is not
		// applied again, so a repeating schedule must end on the path it began with. Adding
		// repeat_s, rather than taking t, keeps late passes from shifting later periods.
		if (next == condition.schedule.size() && condition.repeat_s > 0 &&
		    t >= period_start + condition.repeat_s) {
			period_start += condition.repeat_s;
			next = 1;
		}
		std::this_thread::sleep_for(10ms);
	}
	driver.writeLine("STOP");
	std::istringstream words(expect(driver, "FIGURES ", 60s));
	std::map<std::string, std::string> figures;
	// The leading FIGURES has no equals sign and is skipped. Values cannot hold spaces, and a
	// repeated key keeps its last value.
	for (std::string word; words >> word;)
		if (const auto equals = word.find('='); equals != std::string::npos)
			figures[word.substr(0, equals)] = word.substr(equals + 1);
	return figures;
}

void ChromiumPairBench::run_and_print(const std::vector<Condition> &conditions, const std::string &only, int seconds,
				      const std::map<std::string, PictureFigures> &ours)
{
	std::printf("\nChromium %s pair, H.264 1280x720 30 fps, maxBitrate %d kb/s, %d s per condition\n", "headless",
		    kProfileBitrate / 1000, seconds);
	std::printf("%-34s %6s %6s %6s %4s %6s %6s %6s %4s %4s %4s %6s %4s %6s %6s %6s %6s %6s %6s %6s %9s %3s %s\n",
		    "condition", "drawn", "recvd", "shown", "frz", "longst", "p50ms", "p99ms", "PLI", "keys", "frzC",
		    "frzMs", "drop", "sent", "target", "avail", "settle", "p50s", "p99s", "climb", "share", "fps",
		    "limited/encoder");
	for (const Condition &condition : conditions) {
		if (std::string(condition.name).find(only) == std::string::npos)
			continue;
		std::map<std::string, std::string> f;
		try {
			// Each condition gets its own lab and browsers, so no bandwidth estimate carries over
			// from the one before.
			f = run(condition, seconds);
		} catch (const std::exception &e) {
			std::printf("%-34s  %s\n", condition.name, e.what());
			std::fflush(stdout);
			continue;
		}
		std::printf("%-34s %6s %6s %6s %4s %6s %6s %6s %4s %4s %4s %6s %4s %6s %6s %6s %6s %6s %6s %6s %9s %3s "
			    "%s/%s\n",
			    condition.name, text(f, "drawn").c_str(), text(f, "recvd").c_str(),
			    text(f, "shown").c_str(), text(f, "freezes").c_str(), text(f, "longest").c_str(),
			    text(f, "p50").c_str(), text(f, "p99").c_str(), text(f, "pli").c_str(),
			    text(f, "keys").c_str(), text(f, "freezeCount").c_str(), text(f, "freezesMs").c_str(),
			    text(f, "dropped").c_str(), text(f, "sentMbps").c_str(), text(f, "targetMbps").c_str(),
			    text(f, "availMbps").c_str(), text(f, "settle").c_str(), text(f, "p50settled").c_str(),
			    text(f, "p99settled").c_str(), text(f, "climb").c_str(), text(f, "share").c_str(),
			    text(f, "fps").c_str(), text(f, "limit").c_str(), text(f, "encoder").c_str());
		// The match is on the exact condition name; without one the ratio row is left out.
		if (const auto mine = ours.find(condition.name); mine != ours.end()) {
			const PictureFigures &o = mine->second;
			std::printf("%-34s shown %s  longest still %s  p50 %s  p99 %s  burst recovery %s\n",
				    "  ratio plug-in / Chromium", ratio(o.shown, number(f, "shown")).c_str(),
				    ratio(o.longest_ms, number(f, "longest")).c_str(),
				    ratio(o.p50_ms, number(f, "p50")).c_str(),
				    ratio(o.p99_ms, number(f, "p99")).c_str(),
				    ratio(o.burst_ms, number(f, "burst")).c_str());
		}
		// Conditions take long, so each finished row is pushed out before the next starts.
		std::fflush(stdout);
	}
	std::printf(
		"drawn/recvd/shown: pictures the sending page drew, the receiver's framesReceived, new pictures it "
		"showed (number read back); frz/longst: stills over 100 ms and the longest (ms), as for the plug-in; "
		"p50/p99: drawing to showing (ms); PLI, keys (keyFramesDecoded), frzC/frzMs (freezeCount, "
		"totalFreezesDuration), drop (framesDropped): getStats; sent: Mb/s that left the sending transport; "
		"target/avail: the encoder's targetBitrate and availableOutgoingBitrate at the end (Mb/s); settle: "
		"ms from a cap until the sent rate (1 s window) stays under it; p50s/p99s: delay after settling; "
		"climb: ms from a cap's lifting until the target is within 10 %% of the profile rate; share: "
		"each link's Mb/s over the second half; -: not measured or not met\n");
}

} // namespace duetcast_bench
