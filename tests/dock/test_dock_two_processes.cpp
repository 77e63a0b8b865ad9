// The whole plug-in between two processes: each is headless libobs with the module and its dock
// (duetcast-dock-peer), each with its own settings and a scene holding a moving pattern and a
// tone; the real service runs in this process. Everything happens through the docks' widgets.
// Prints, besides the checks, the time from B's click on "Dołącz" to the first decoded picture on
// each side (median of five links) and the CPU each process uses while linked at "high" 720p30.
#include "child_process.hpp"
#include "clients.hpp"
#include "coturn.hpp"
#include "in_process_server.hpp"
#include "server_process.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <ctime>
#include <functional>

#include <fcntl.h>
#include <sched.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// One duetcast-dock-peer process, spoken to line by line; killed if still there at the end.
class PeerProcess {
public:
	// own_network: the process gets a network namespace of its own, with no interface at all
	// until the test wires one up (see RelayNetwork).
	explicit PeerProcess(const std::string &name, bool own_network = false) : name(name)
	{
		int to_child[2], from_child[2];
		if (pipe(to_child) != 0 || pipe(from_child) != 0)
			throw std::runtime_error("pipe failed");
		log_path = testing::TempDir() + "dock-peer-" + name + "-" + std::to_string(getpid()) + ".log";
		pid = fork();
		if (pid == 0) {
			if (own_network && unshare(CLONE_NEWNET) != 0)
				_exit(126);
			dup2(to_child[0], 0);
			dup2(from_child[1], 1);
			const int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
			if (log >= 0)
				dup2(log, 2);
			for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]})
				close(fd);
			execl(DUETCAST_DOCK_PEER, DUETCAST_DOCK_PEER, DUETCAST_TEST_MODULE_FILE,
			      DUETCAST_TEST_MODULE_DATA, static_cast<char *>(nullptr));
			_exit(127);
		}
		close(to_child[0]);
		close(from_child[1]);
		input = to_child[1];
		output = from_child[0];
	}
	~PeerProcess()
	{
		if (pid > 0) {
			send_line("quit");
			if (!wait_exit(15000)) {
				kill(pid, SIGKILL);
				waitpid(pid, nullptr, 0);
			}
		}
		close(input);
		close(output);
	}

	// Sends one command and returns the answer line ("" on time-out or when the process ended).
	std::string ask(const std::string &command, int timeout_ms = 40000)
	{
		send_line(command);
		return read_line(timeout_ms);
	}
	std::string read_line(int timeout_ms = 40000)
	{
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
		for (;;) {
			const size_t end = buffer.find('\n');
			if (end != std::string::npos) {
				std::string line = buffer.substr(0, end);
				buffer.erase(0, end + 1);
				return line;
			}
			const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
				deadline - std::chrono::steady_clock::now());
			if (left.count() <= 0)
				return "";
			pollfd ready = {output, POLLIN, 0};
			if (poll(&ready, 1, int(left.count())) <= 0)
				continue;
			char chunk[4096];
			const ssize_t got = read(output, chunk, sizeof(chunk));
			if (got <= 0)
				return "";
			buffer.append(chunk, size_t(got));
		}
	}
	bool wait_exit(int timeout_ms)
	{
		for (int waited = 0; waited < timeout_ms; waited += 20) {
			int status = 0;
			if (waitpid(pid, &status, WNOHANG) == pid) {
				exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
				pid = -1;
				return true;
			}
			usleep(20000);
		}
		return false;
	}
	int exit_code() const { return exit_status; }
	pid_t process_id() const { return pid; }
	const std::string &log() const { return log_path; }

private:
	void send_line(const std::string &line)
	{
		const std::string text = line + "\n";
		(void)!write(input, text.data(), text.size());
	}

	std::string name;
	std::string log_path;
	pid_t pid = -1;
	int input = -1, output = -1;
	int exit_status = -2;
	std::string buffer;
};

// Runs a command line; true when it succeeded.
bool run(const std::string &command)
{
	return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Two peer processes in network namespaces of their own, each linked to this one by a veth pair:
// side n is 10.77.n.2 and reaches this namespace as 10.77.n.1. This namespace forwards nothing,
// so the two sides cannot reach each other, only addresses of this namespace: a TURN relay here is
// their one way to each other.
class RelayNetwork {
public:
	static bool available() { return geteuid() == 0 && run("ip -V") && run("nsenter --version"); }

	// This namespace's end of a side's veth pair.
	static std::string host_link(int side)
	{
		return "dk" + std::to_string(side) + "-" + std::to_string(getpid() % 100000);
	}
	static bool wire(int side, pid_t peer)
	{
		const std::string here = host_link(side);
		const std::string subnet = "10.77." + std::to_string(side) + ".";
		const std::string inside = "nsenter -t " + std::to_string(peer) + " -n ip ";
		return run("ip link add " + here + " type veth peer name eth0 netns " + std::to_string(peer)) &&
		       run("ip addr add " + subnet + "1/24 dev " + here) && run("ip link set " + here + " up") &&
		       run(inside + "link set lo up") && run(inside + "addr add " + subnet + "2/24 dev eth0") &&
		       run(inside + "link set eth0 up") && run(inside + "route add default via " + subnet + "1");
	}
	static bool forwarding()
	{
		std::ifstream in("/proc/sys/net/ipv4/ip_forward");
		int value = 1;
		in >> value;
		return value != 0;
	}
};

// A router between the two sides of RelayNetwork: this process moves into a network namespace of
// its own and forwards between them, so cutting the path (forwarding off) or re-addressing a side
// touches nothing outside the test, while both sides keep reaching the service here.
class RoutedNetwork {
public:
	// Empty on success, else what failed.
	static std::string enter()
	{
		if (!RelayNetwork::available())
			return "needs root, ip and nsenter to give each side a network of its own";
		if (unshare(CLONE_NEWNET) != 0)
			return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
		if (!run("ip link set lo up") || !set_forwarding(true))
			return "cannot bring up loopback or turn on forwarding in the test's namespace";
		return {};
	}
	static bool set_forwarding(bool on)
	{
		std::ofstream out("/proc/sys/net/ipv4/ip_forward");
		out << (on ? "1" : "0") << std::flush;
		return bool(out);
	}
	// The side's namespace dies with its process, and its veth pair with it, some time later: this
	// end is removed at once instead.
	static bool wire_again(int side, pid_t peer)
	{
		run("ip link del " + RelayNetwork::host_link(side));
		for (int i = 0; i < 50; i++) {
			if (RelayNetwork::wire(side, peer))
				return true;
			std::this_thread::sleep_for(std::chrono::milliseconds(100));
		}
		return false;
	}
	// As a laptop that moves from one network to another: the old address goes, a new one comes.
	static bool readdress(int side, pid_t peer, int host)
	{
		const std::string inside = "nsenter -t " + std::to_string(peer) + " -n ip ";
		const std::string subnet = "10.77." + std::to_string(side) + ".";
		return run(inside + "addr flush dev eth0") &&
		       run(inside + "addr add " + subnet + std::to_string(host) + "/24 dev eth0") &&
		       run(inside + "route replace default via " + subnet + "1");
	}
};

// The peers' clock (os_gettime_ns on Linux).
uint64_t monotonic_ns()
{
	timespec now = {};
	clock_gettime(CLOCK_MONOTONIC, &now);
	return uint64_t(now.tv_sec) * 1000000000ull + uint64_t(now.tv_nsec);
}

// coturn on 10.77.1.1 for the relay-only run, with the service's shared secret.
class RelayTurnServer {
public:
	explicit RelayTurnServer(const std::string &secret) : port(duetcast::testing::free_port(true))
	{
		const auto conf = dir.path() / "turnserver.conf";
		std::ofstream(conf) << "listening-ip=10.77.1.1\nrelay-ip=10.77.1.1\nlistening-port=" << port
				    << "\nmin-port=" << port + 1 << "\nmax-port=" << port + 200
				    << "\nuse-auth-secret\nstatic-auth-secret=" << secret
				    << "\nrealm=duetcast.test\nno-tls\nno-dtls\nno-cli\nfingerprint\nno-tcp-relay\n"
				       "log-file=stdout\nsimple-log\nverbose\nuserdb="
				    << (dir.path() / "turndb").string()
				    << "\npidfile=" << (dir.path() / "turn.pid").string() << "\n";
		process = std::make_unique<duetcast::testing::ChildProcess>(
			"turnserver", std::vector<std::string>{"-c", conf.string()},
			(dir.path() / "turn.log").string());
		std::this_thread::sleep_for(std::chrono::milliseconds(500));
	}
	std::string log() const
	{
		std::ifstream in(dir.path() / "turn.log");
		return std::string(std::istreambuf_iterator<char>(in), {});
	}
	const std::uint16_t port;

private:
	duetcast::testing::TempDir dir;
	std::unique_ptr<duetcast::testing::ChildProcess> process;
};

std::vector<std::string> words_of(const std::string &line)
{
	std::istringstream in(line);
	std::vector<std::string> words;
	for (std::string word; in >> word;)
		words.push_back(word);
	return words;
}

double median(std::vector<double> values)
{
	std::sort(values.begin(), values.end());
	return values.empty() ? 0.0 : values[values.size() / 2];
}

struct CpuSample {
	double cpu = 0.0, wall = 0.0;
};

CpuSample cpu_of(PeerProcess &peer)
{
	const auto words = words_of(peer.ask("cpu"));
	return words.size() == 3 ? CpuSample{std::stod(words[1]), std::stod(words[2])} : CpuSample{};
}

class DockTwoProcesses : public testing::Test {
protected:
	void SetUp() override { signal(SIGPIPE, SIG_IGN); }

	// Checks the picture and the tone one side shows of the other; returns when the first
	// picture came (monotonic nanoseconds).
	static double check_media(PeerProcess &side, const char *name)
	{
		SCOPED_TRACE(name);
		const std::string picture = side.ask("picture");
		const auto words = words_of(picture);
		EXPECT_EQ(words.size(), 6u) << picture;
		if (words.size() != 6)
			return 0.0;
		// The pattern's flat left half is green: Y 145, U 54, V 34.
		EXPECT_NEAR(std::stoi(words[2]), 145, 12) << picture;
		EXPECT_NEAR(std::stoi(words[3]), 54, 12) << picture;
		EXPECT_NEAR(std::stoi(words[4]), 34, 12) << picture;
		EXPECT_EQ(words[5], "1280x720");
		const std::string tone = side.ask("tone");
		const auto tone_words = words_of(tone);
		EXPECT_EQ(tone_words.size(), 3u) << tone;
		if (tone_words.size() == 3) {
			EXPECT_GT(std::stod(tone_words[1]), 0.2) << tone;
			// 440 Hz stands well above its neighbours.
			EXPECT_GT(std::stod(tone_words[2]), 20.0) << tone;
		}
		return std::stod(words[1]);
	}

	struct Link {
		double to_b_ms = 0.0, to_a_ms = 0.0; // from B's click on "Dołącz" to each side's first picture
	};

	// One link through the docks: A switches on, logs in and creates a room, B switches on, logs
	// in and joins with A's code; both send, and each shows the other's pattern and tone. With
	// `measure_cpu`, prints the CPU of both while linked. Ends with A switching off (B's status line
	// shows the loss) and then B.
	static Link link_once(PeerProcess &a, PeerProcess &b, const std::string &url, const char *mode,
			      bool measure_cpu)
	{
		Link link;
		EXPECT_EQ(a.ask("on " + url + " anna " + mode), "ok") << a.log();
		const auto code = words_of(a.ask("create"));
		EXPECT_EQ(code.size(), 2u) << a.log();
		EXPECT_EQ(b.ask("on " + url + " bogdan " + mode), "ok") << b.log();
		const auto joined = words_of(b.ask("join " + (code.size() == 2 ? code[1] : std::string("-"))));
		EXPECT_EQ(joined.size(), 2u) << b.log();
		if (code.size() != 2 || joined.size() != 2)
			return link;
		const double clicked = std::stod(joined[1]);

		// Both transports up, both senders started by themselves.
		const std::string a_linked = a.ask("linked"), b_linked = b.ask("linked");
		EXPECT_EQ(a_linked.substr(0, 2), "ok") << a_linked << "\n" << a.log();
		EXPECT_EQ(b_linked.substr(0, 2), "ok") << b_linked << "\n" << b.log();
		const double b_sees = check_media(b, "B shows A");
		const double a_sees = check_media(a, "A shows B");
		link.to_b_ms = b_sees > 0 ? (b_sees - clicked) / 1e6 : 0.0;
		link.to_a_ms = a_sees > 0 ? (a_sees - clicked) / 1e6 : 0.0;

		if (measure_cpu) {
			// Three linked seconds at "high", 1280x720 at 30 fps.
			const CpuSample a0 = cpu_of(a), b0 = cpu_of(b);
			a.ask("wait 3000");
			const CpuSample a1 = cpu_of(a), b1 = cpu_of(b);
			std::printf("[ figures  ] CPU while linked at high 720p30: A %.0f %%, B %.0f %% of one core\n",
				    100.0 * (a1.cpu - a0.cpu) / (a1.wall - a0.wall),
				    100.0 * (b1.cpu - b0.cpu) / (b1.wall - b0.wall));
		}

		// A switches off: its lines reset at once, and B's status line shows the loss.
		const std::string off = a.ask("off");
		EXPECT_NE(off.find("Media: wyłączone"), std::string::npos) << off;
		bool loss_shown = false;
		for (int i = 0; i < 100 && !loss_shown; ++i) {
			const std::string status = b.ask("status");
			loss_shown = status.find("anna · offline") != std::string::npos ||
				     status.find("status disconnected") != std::string::npos ||
				     status.find("status closed") != std::string::npos;
			if (!loss_shown)
				b.ask("wait 100");
		}
		EXPECT_TRUE(loss_shown) << b.ask("status");
		b.ask("off");
		return link;
	}
};

TEST_F(DockTwoProcesses, HostCandidatesFiveLinks)
{
	duetcast::testing::TestServer server([](duetcast::Config &config) {
		// No STUN or TURN server runs: host candidates on loopback carry the media.
		config.ice_urls = {"stun:127.0.0.1:9"};
		config.turn_secret.clear();
	});
	const std::string url = "http://127.0.0.1:" + std::to_string(server.port());
	PeerProcess a("A"), b("B");
	ASSERT_EQ(a.read_line(60000), "ready") << a.log();
	ASSERT_EQ(b.read_line(60000), "ready") << b.log();

	std::vector<double> to_b, to_a;
	for (int round = 0; round < 5 && !HasFatalFailure(); ++round) {
		SCOPED_TRACE("round " + std::to_string(round));
		const Link link = link_once(a, b, url, round == 0 ? "register" : "login", round == 0);
		if (link.to_b_ms > 0)
			to_b.push_back(link.to_b_ms);
		if (link.to_a_ms > 0)
			to_a.push_back(link.to_a_ms);
	}
	std::printf("[ figures  ] host candidates: click on \"Dołącz\" (B) to first decoded picture, median of %zu: "
		    "on B %.0f ms, on A %.0f ms\n",
		    to_b.size(), median(to_b), median(to_a));
	EXPECT_EQ(to_b.size(), 5u);
	EXPECT_EQ(to_a.size(), 5u);
}

TEST_F(DockTwoProcesses, RelayOnlyThroughCoturn)
{
	if (!RelayNetwork::available())
		GTEST_SKIP() << "needs root, ip and nsenter to give each side a network of its own";
	ASSERT_FALSE(RelayNetwork::forwarding()) << "this namespace forwards, so the sides could meet directly";
	const std::string secret = "relay-test-secret";
	PeerProcess a("A-relay", true), b("B-relay", true);
	ASSERT_EQ(a.read_line(60000), "ready") << a.log();
	ASSERT_EQ(b.read_line(60000), "ready") << b.log();
	ASSERT_TRUE(RelayNetwork::wire(1, a.process_id()));
	ASSERT_TRUE(RelayNetwork::wire(2, b.process_id()));

	RelayTurnServer turn(secret);
	duetcast::testing::TestServer server([&](duetcast::Config &config) {
		config.listen_host = "0.0.0.0";
		config.ice_urls = {"turn:10.77.1.1:" + std::to_string(turn.port) + "?transport=udp"};
		config.turn_secret = secret;
	});
	const std::string url = "http://10.77.1.1:" + std::to_string(server.port());
	const Link link = link_once(a, b, url, "register", false);
	std::printf("[ figures  ] relay only: click on \"Dołącz\" (B) to first decoded picture: on B %.0f ms, on A "
		    "%.0f ms\n",
		    link.to_b_ms, link.to_a_ms);
	// The end of coturn's log tells a refused allocation or permission from checks that never came.
	const std::string turn_log = turn.log();
	const std::string turn_tail = turn_log.substr(turn_log.size() > 6000 ? turn_log.size() - 6000 : 0);
	EXPECT_GT(link.to_b_ms, 0.0) << turn_tail;
	EXPECT_GT(link.to_a_ms, 0.0);
	EXPECT_NE(turn_log.find("ALLOCATE processed, success"), std::string::npos) << turn_tail;
}

// The service as its own process here, which the test can kill (SIGKILL) and start again on the same
// address with the same database.
class KillableService {
public:
	KillableService() : port(duetcast::testing::restartable_port()) { start(); }
	void start()
	{
		process = std::make_unique<duetcast::testing::ServerProcess>(
			std::vector<std::string>{"--listen", "0.0.0.0:" + std::to_string(port), "--db",
						 (dir.path() / "service.sqlite3").string(),
						 // Nothing answers there: host candidates carry the media.
						 "--ice-url", "stun:10.77.1.1:9", "--password-hash", "min",
						 "--login-burst", "1000", "--login-rate", "1000"});
		listening = process->wait_listening() == port;
	}
	void kill()
	{
		process->send_signal(SIGKILL);
		process->wait_exit();
	}
	std::string log() const { return process->log(); }
	const std::uint16_t port;
	bool listening = false;

private:
	duetcast::testing::TempDir dir;
	std::unique_ptr<duetcast::testing::ServerProcess> process;
};

// Waits until the side's status line reads exactly `status`.
bool status_becomes(PeerProcess &side, const std::string &status, int timeout_ms)
{
	for (int waited = 0; waited < timeout_ms; waited += 200) {
		if (side.ask("status").rfind("status " + status + " |", 0) == 0)
			return true;
		side.ask("wait 200");
	}
	return false;
}

// One link between two sides that each have a network of their own, routed through this process,
// which also runs the service; then the link is broken in the ways a home network breaks it, and
// each time both pictures must move again with nobody touching either dock.
TEST_F(DockTwoProcesses, LinksHealThemselves)
{
	const std::string problem = RoutedNetwork::enter();
	ASSERT_TRUE(problem.empty()) << problem;
	auto a = std::make_unique<PeerProcess>("A-heal", true);
	auto b = std::make_unique<PeerProcess>("B-heal", true);
	ASSERT_EQ(a->read_line(60000), "ready") << a->log();
	ASSERT_EQ(b->read_line(60000), "ready") << b->log();
	ASSERT_TRUE(RelayNetwork::wire(1, a->process_id()));
	ASSERT_TRUE(RelayNetwork::wire(2, b->process_id()));
	KillableService service;
	ASSERT_TRUE(service.listening) << service.log();
	const std::string url = "http://10.77.1.1:" + std::to_string(service.port);

	ASSERT_EQ(a->ask("on " + url + " anna register"), "ok") << a->log();
	const auto code = words_of(a->ask("create"));
	ASSERT_EQ(code.size(), 2u) << a->log();
	ASSERT_EQ(b->ask("on " + url + " bogdan register"), "ok") << b->log();
	ASSERT_EQ(words_of(b->ask("join " + code[1])).size(), 2u) << b->log();
	ASSERT_EQ(a->ask("linked").substr(0, 2), "ok") << a->log();
	ASSERT_EQ(b->ask("linked").substr(0, 2), "ok") << b->log();
	check_media(*a, "A shows B");
	check_media(*b, "B shows A");

	// Each breaks the link and returns the moment its cause ended (the path back, the user done).
	struct Case {
		const char *name;
		std::function<uint64_t()> breakage;
		const char *cause_ended;     // for the figures
		bool pictures_go_on = false; // no gap in the pictures at all
	};
	const auto outage = [&](std::chrono::seconds length) {
		return [&, length] {
			EXPECT_TRUE(RoutedNetwork::set_forwarding(false));
			std::this_thread::sleep_for(length);
			a->ask("mark");
			b->ask("mark");
			const uint64_t back = monotonic_ns();
			EXPECT_TRUE(RoutedNetwork::set_forwarding(true));
			return back;
		};
	};
	const Case cases[] = {
		{"3 s outage", outage(std::chrono::seconds(3)), "the path came back"},
		{"20 s outage", outage(std::chrono::seconds(20)), "the path came back"},
		{"the service killed and started again",
		 [&] {
			 a->ask("mark");
			 b->ask("mark");
			 service.kill();
			 std::this_thread::sleep_for(std::chrono::seconds(2));
			 service.start();
			 EXPECT_TRUE(service.listening) << service.log();
			 // Signalling back by itself on both sides, the link never started anew.
			 EXPECT_TRUE(status_becomes(*a, "connected", 20000)) << a->ask("status");
			 EXPECT_TRUE(status_becomes(*b, "connected", 20000)) << b->ask("status");
			 return monotonic_ns();
		 },
		 "signalling was back", true},
		{"B's address changes",
		 [&] {
			 a->ask("mark");
			 b->ask("mark");
			 const uint64_t moved = monotonic_ns();
			 EXPECT_TRUE(RoutedNetwork::readdress(2, b->process_id(), 3));
			 return moved;
		 },
		 "the address changed"},
		{"B's OBS killed and started again",
		 [&] {
			 kill(b->process_id(), SIGKILL);
			 b->wait_exit(5000);
			 b = std::make_unique<PeerProcess>("B-heal-again", true);
			 EXPECT_EQ(b->read_line(60000), "ready") << b->log();
			 EXPECT_TRUE(RoutedNetwork::wire_again(2, b->process_id()));
			 a->ask("mark");
			 b->ask("mark");
			 // What the user does on the side that restarted; nothing on the other.
			 EXPECT_EQ(b->ask("on " + url + " bogdan login"), "ok") << b->log();
			 EXPECT_EQ(words_of(b->ask("join " + code[1])).size(), 2u) << b->log();
			 return monotonic_ns();
		 },
		 "B joined again"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		const uint64_t back = c.breakage();
		double shown_ms[2] = {-1, -1};
		PeerProcess *sides[2] = {a.get(), b.get()};
		for (int i = 0; i < 2; i++) {
			const std::string answer = sides[i]->ask("moving", 60000);
			const auto words = words_of(answer);
			EXPECT_EQ(words.size(), 5u) << answer << "\n" << sides[i]->log();
			if (words.size() != 5 || words[0] != "moving")
				continue;
			// Pictures that never stopped count from the mark, before the cause ended: below 0.
			shown_ms[i] = (double(std::stoull(words[1])) - double(back)) / 1e6;
			// The pattern's flat left half is green.
			EXPECT_NEAR(std::stoi(words[2]), 145, 12) << answer;
			EXPECT_NEAR(std::stoi(words[3]), 54, 12) << answer;
			EXPECT_NEAR(std::stoi(words[4]), 34, 12) << answer;
		}
		std::printf("[ figures  ] %s: a moving picture again %.0f ms (on A) and %.0f ms (on B) after %s\n",
			    c.name, shown_ms[0], shown_ms[1], c.cause_ended);
		if (c.pictures_go_on) {
			EXPECT_LT(shown_ms[0], 0.0) << "A's picture stopped";
			EXPECT_LT(shown_ms[1], 0.0) << "B's picture stopped";
		}
		std::fflush(stdout);
	}
}

} // namespace
