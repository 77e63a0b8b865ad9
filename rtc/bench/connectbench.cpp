#include "connectbench.hpp"

#include "chains.hpp"
#include "signalpipe.hpp"

#include "rtc/global.hpp"
#include "rtc/peerconnection.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bench {

namespace {

using namespace std::chrono_literals;

// The library's debug lines that mark a step, matched by prefix. Each side keeps the first time
// it saw each one; the benchmark adds "created", "description out", "description in" and
// "connected" from the API.
const char *const kLibraryEvents[] = {
	"DTLS certificate generated", "ICE gathering done",      "ICE first connectivity check received",
	"ICE pair selected",          "ICE connected",           "DTLS handshake started",
	"DTLS handshake done",        "DTLS-SRTP keys exported",
};

enum class Side { Offerer, Answerer, Either };

// A column of the table: when `event` happened on `side`, in ms after the offerer's
// PeerConnection was created. Either: whichever side saw it first.
struct Milestone {
	const char *column;
	Side side;
	const char *event;
};

const Milestone kMilestones[] = {
	{"cert", Side::Offerer, "DTLS certificate generated"},
	{"offer", Side::Offerer, "description out"},
	{"gather", Side::Offerer, "ICE gathering done"},
	{"answer", Side::Offerer, "description in"},
	{"chk>", Side::Answerer, "ICE first connectivity check received"}, // the offerer's first check arrived
	{"chk<", Side::Offerer, "ICE first connectivity check received"},  // the answerer's first check arrived
	{"pair", Side::Offerer, "ICE pair selected"},                      // answered and nominated
	{"ice", Side::Offerer, "ICE connected"},
	{"dtls>", Side::Either, "DTLS handshake started"},
	{"dtls<", Side::Offerer, "DTLS handshake done"},
	{"keys", Side::Offerer, "DTLS-SRTP keys exported"},
	{"conn", Side::Offerer, "connected"},
};
constexpr size_t kMilestoneCount = std::size(kMilestones);

// A phase lasts from one milestone (-1: the offerer's creation) to another.
struct Phase {
	const char *name;
	int from, to;
};

const Phase kPhases[] = {
	{"certificate generation", -1, 0},
	{"offer out", -1, 1},
	{"answer in (signalling)", 1, 3},
	{"first check sent", 3, 4},
	{"check answered, nominated", 4, 6},
	{"ICE connected", 6, 7},
	{"DTLS handshake start", 7, 8},
	{"DTLS handshake", 8, 9},
	{"SRTP keys", 9, 10},
	{"Connected", 10, 11},
	{"total", -1, 11},
};

using Events = std::map<std::string, int64_t>; // event -> steady clock, ns

int64_t nowNs()
{
	// steady_clock is CLOCK_MONOTONIC: one time line for both processes.
	return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
		.count();
}

class EventLog {
public:
	void note(const std::string &event)
	{
		const int64_t now = nowNs();
		std::lock_guard<std::mutex> lock(mMutex);
		mEvents.emplace(event, now); // the first time counts
	}
	std::string serialize() const
	{
		std::lock_guard<std::mutex> lock(mMutex);
		std::ostringstream out;
		for (const auto &[event, ns] : mEvents)
			out << event << '\t' << ns << '\n';
		return out.str();
	}

private:
	mutable std::mutex mMutex;
	Events mEvents;
};

Events parseEvents(const std::string &text)
{
	Events events;
	std::istringstream in(text);
	std::string line;
	while (std::getline(in, line)) {
		const size_t tab = line.find('\t');
		if (tab != std::string::npos)
			events[line.substr(0, tab)] = std::stoll(line.substr(tab + 1));
	}
	return events;
}

void addTracks(rtc::PeerConnection &pc)
{
	rtc::Description::Video video("video", rtc::Description::Direction::SendRecv);
	video.addH264Codec(VideoPayloadType);
	video.addSSRC(0x1000, "bench-video", "bench", "video");
	pc.addTrack(video);
	rtc::Description::Audio audio("audio", rtc::Description::Direction::SendRecv);
	audio.addOpusCodec(AudioPayloadType);
	audio.addSSRC(0x2000, "bench-audio", "bench", "audio");
	pc.addTrack(audio);
}

// One side of a run, in a process of its own. Returns its events, or nothing when it did not
// connect in time.
std::optional<std::string> runSide(bool offerer, int signalFd, bool preload)
{
	const char *name = offerer ? "offerer" : "answerer";
	// Shared with the logger, which library threads may still call while this returns.
	auto events = std::make_shared<EventLog>();
	rtc::InitLogger(rtc::LogLevel::Debug, [events](rtc::LogLevel level, std::string line) {
		if (level <= rtc::LogLevel::Warning)
			std::fprintf(stderr, "rtc: %s\n", line.c_str());
		for (const char *event : kLibraryEvents)
			if (line.rfind(event, 0) == 0)
				events->note(event);
	});

	std::mutex mutex;
	std::condition_variable changed;
	bool connected = false, peerConnected = false;

	if (preload)
		rtc::Preload();
	events->note("created");
	rtc::PeerConnection pc{rtc::Configuration{}};
	// Declared after the connection: its reader thread, which uses the connection, stops first.
	SignalPipe signal(signalFd);
	pc.onLocalDescription([&](rtc::Description d) {
		events->note("description out");
		signal.send('D', d.typeString() + "\n" + std::string(d));
	});
	pc.onLocalCandidate([&](rtc::Candidate c) { signal.send('C', c.mid() + "\n" + c.candidate()); });
	pc.onStateChange([&](rtc::PeerConnection::State state) {
		if (state == rtc::PeerConnection::State::Connected) {
			events->note("connected");
			std::lock_guard<std::mutex> lock(mutex);
			connected = true;
			changed.notify_all();
		}
	});
	addTracks(pc);

	signal.start([&](char kind, std::string payload) {
		const size_t split = payload.find('\n');
		const std::string head = payload.substr(0, split),
				  body = split == std::string::npos ? "" : payload.substr(split + 1);
		try {
			if (kind == 'D') {
				events->note("description in");
				pc.setRemoteDescription(rtc::Description(body, head));
			} else if (kind == 'C') {
				pc.addRemoteCandidate(rtc::Candidate(body, head));
			}
		} catch (const std::exception &e) {
			std::fprintf(stderr, "%s: signalling: %s\n", name, e.what());
		}
		if (kind == 'R') {
			std::lock_guard<std::mutex> lock(mutex);
			peerConnected = true;
			changed.notify_all();
		}
	});
	if (offerer)
		pc.setLocalDescription();

	std::unique_lock<std::mutex> lock(mutex);
	const bool ok = changed.wait_for(lock, 10s, [&] { return connected; });
	lock.unlock();
	if (ok) {
		// Neither side closes before both are connected: a close_notify would end the other's
		// handshake.
		signal.send('R', "");
		lock.lock();
		changed.wait_for(lock, 10s, [&] { return peerConnected; });
		lock.unlock();
	} else {
		std::fprintf(stderr, "%s: not connected after 10 s (state %d)\n", name, int(pc.state()));
	}
	pc.resetCallbacks();
	pc.close();
	return ok ? std::optional<std::string>(events->serialize()) : std::nullopt;
}

void writeAll(int fd, const std::string &text)
{
	size_t done = 0;
	while (done < text.size()) {
		const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
		if (n <= 0)
			return;
		done += size_t(n);
	}
}

std::string readAll(int fd)
{
	std::string text;
	char buf[4096];
	ssize_t n;
	while ((n = ::read(fd, buf, sizeof(buf))) > 0)
		text.append(buf, size_t(n));
	return text;
}

using SignalPairs = std::vector<std::array<int, 2>>; // one socket pair per connection

// Forks one side, which sets up one connection per socket pair (the offerer on the first socket
// of each) and reports the events of the last through the returned descriptor, closed at its exit.
pid_t spawnSide(bool offerer, const SignalPairs &pairs, bool preload, int &reportFd)
{
	int pipeFds[2];
	if (pipe(pipeFds) != 0)
		return -1;
	std::fflush(stdout);
	const pid_t pid = fork();
	if (pid == 0) {
		::close(pipeFds[0]);
		for (const auto &pair : pairs)
			::close(pair[offerer ? 1 : 0]);
		alarm(30); // a side that hangs must not hold the benchmark up
		std::optional<std::string> report;
		for (const auto &pair : pairs)
			if (!(report = runSide(offerer, pair[offerer ? 0 : 1], preload)))
				break;
		if (report)
			writeAll(pipeFds[1], *report);
		std::fflush(stderr);
		_exit(report ? 0 : 1);
	}
	::close(pipeFds[1]);
	if (pid < 0) {
		::close(pipeFds[0]);
		return -1;
	}
	reportFd = pipeFds[0];
	return pid;
}

// The milestones of one run in ms after the offerer's creation, or nothing for a side that failed.
// `warm`: both processes have set up and closed a connection before the one measured; `preload`:
// they called rtc::Preload() before.
std::optional<std::vector<std::optional<double>>> runOnce(bool warm, bool preload)
{
	SignalPairs pairs;
	for (int i = 0; i < (warm ? 2 : 1); ++i) {
		std::array<int, 2> fds;
		if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds.data()) != 0) {
			std::perror("socketpair");
			break;
		}
		pairs.push_back(fds);
	}
	int answererReport = -1, offererReport = -1;
	const bool paired = pairs.size() == (warm ? 2u : 1u);
	const pid_t answerer = paired ? spawnSide(false, pairs, preload, answererReport) : -1;
	const pid_t offerer = answerer > 0 ? spawnSide(true, pairs, preload, offererReport) : -1;
	for (const auto &pair : pairs) {
		::close(pair[0]);
		::close(pair[1]);
	}
	std::string offererText, answererText;
	if (offerer > 0)
		offererText = readAll(offererReport);
	if (answerer > 0)
		answererText = readAll(answererReport);
	bool ok = offerer > 0 && answerer > 0;
	for (pid_t pid : {offerer, answerer}) {
		int status = 0;
		if (pid > 0 && (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0))
			ok = false;
	}
	for (int fd : {offererReport, answererReport})
		if (fd >= 0)
			::close(fd);
	if (!ok)
		return std::nullopt;

	const Events offererEvents = parseEvents(offererText), answererEvents = parseEvents(answererText);
	const auto start = offererEvents.find("created");
	if (start == offererEvents.end())
		return std::nullopt;
	std::vector<std::optional<double>> row;
	for (const auto &milestone : kMilestones) {
		std::optional<int64_t> at;
		auto take = [&](const Events &events) {
			if (auto it = events.find(milestone.event); it != events.end() && (!at || it->second < *at))
				at = it->second;
		};
		if (milestone.side != Side::Answerer)
			take(offererEvents);
		if (milestone.side != Side::Offerer)
			take(answererEvents);
		row.push_back(at ? std::optional<double>((*at - start->second) / 1e6) : std::nullopt);
	}
	return row;
}

struct Summary {
	double median, p90, max;
};

std::optional<Summary> summarize(std::vector<double> values)
{
	if (values.empty())
		return std::nullopt;
	std::sort(values.begin(), values.end());
	const size_t n = values.size();
	const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
	const size_t rank = size_t(std::ceil(0.9 * double(n)));
	return Summary{median, values[std::max<size_t>(rank, 1) - 1], values.back()};
}

void printCell(std::optional<double> value)
{
	if (value)
		std::printf(" %7.1f", *value);
	else
		std::printf(" %7s", "-");
}

std::optional<double> phaseOf(const std::vector<std::optional<double>> &row, const Phase &phase)
{
	const std::optional<double> from = phase.from < 0 ? std::optional<double>(0.0) : row[size_t(phase.from)];
	const std::optional<double> to = row[size_t(phase.to)];
	if (!from || !to)
		return std::nullopt;
	return *to - *from;
}

} // namespace

int runConnect(const Options &options)
{
	std::printf("rtc-bench: connection set-up, %u runs, each between two fresh processes over loopback%s\n"
		    "  ms after the offerer's PeerConnection was created; chk> = the offerer's first check reached\n"
		    "  the answerer, chk< = the answerer's reached the offerer, dtls> = the DTLS client started\n\n",
		    options.runs,
		    options.warm      ? ",\n  measured after a first connection of theirs (--warm)"
		    : options.preload ? ",\n  measured after rtc::Preload() (--preload)"
				      : "");
	std::printf("%4s", "run");
	for (const auto &milestone : kMilestones)
		std::printf(" %7s", milestone.column);
	std::printf("\n");

	std::vector<std::vector<std::optional<double>>> rows;
	unsigned failed = 0;
	for (unsigned i = 1; i <= options.runs; ++i) {
		auto row = runOnce(options.warm, options.preload);
		std::printf("%4u", i);
		if (!row) {
			++failed;
			std::printf(" did not connect\n");
			continue;
		}
		for (const auto &value : *row)
			printCell(value);
		std::printf("\n");
		std::fflush(stdout);
		rows.push_back(std::move(*row));
	}

	const char *const statNames[] = {"med", "p90", "max"};
	for (int stat = 0; stat < 3; ++stat) {
		std::printf("%4s", statNames[stat]);
		for (size_t column = 0; column < kMilestoneCount; ++column) {
			std::vector<double> values;
			for (const auto &row : rows)
				if (row[column])
					values.push_back(*row[column]);
			const auto summary = summarize(values);
			printCell(summary ? std::optional<double>(stat == 0   ? summary->median
								  : stat == 1 ? summary->p90
									      : summary->max)
					  : std::nullopt);
		}
		std::printf("\n");
	}

	std::printf("\n%-28s %7s %7s %7s  (ms)\n", "phase", "median", "p90", "max");
	for (const auto &phase : kPhases) {
		std::vector<double> values;
		for (const auto &row : rows)
			if (auto value = phaseOf(row, phase))
				values.push_back(*value);
		const auto summary = summarize(values);
		std::printf("%-28s", phase.name);
		if (summary)
			std::printf(" %7.1f %7.1f %7.1f\n", summary->median, summary->p90, summary->max);
		else
			std::printf(" %7s\n", "-");
	}
	if (failed)
		std::printf("\n%u of %u runs did not connect\n", failed, options.runs);
	return failed ? 1 : 0;
}

} // namespace bench
