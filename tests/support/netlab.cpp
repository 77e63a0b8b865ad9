/*
 * Builds a small network out of three namespaces, two sides and a middle, by running ip commands,
 * and starts the forwarder program in the middle one to carry traffic between the sides. The
 * constructor returns only after the forwarder has reported that it is ready, because the later
 * calls depend on its control socket. Settings, seeds and statistics each travel as one text line
 * over a fresh connection made by control. tear_down undoes everything, both from the destructor
 * and when construction fails partway.
 */
#include "support/netlab.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <sstream>
#include <thread>

namespace duetcast_test {
namespace {

// Starts a program with its stdout (and stderr too when asked) on the pipe's writing end, which
// this side then closes. The pid, or -1.
pid_t spawn(const std::vector<std::string> &args, int pipe_fds[2], bool with_stderr)
{
	const pid_t pid = fork();
	if (pid == 0) {
		dup2(pipe_fds[1], 1);
		if (with_stderr)
			dup2(pipe_fds[1], 2);
		std::vector<char *> argv;
		for (const auto &arg : args)
			argv.push_back(const_cast<char *>(arg.c_str()));
		argv.push_back(nullptr);
		execvp(argv[0], argv.data());
		// Reached only if execvp failed. _exit skips the exit handlers and stdio buffers copied
		// from the parent, and run reports 127 as a failure.
		_exit(127);
	}
	// While the parent held this end open, reading the pipe would never see end of file. After a
	// failed fork the close makes the reader stop at once.
	close(pipe_fds[1]);
	return pid;
}

// Runs a command, waits for it and hands back its exit status and its merged output.
int run(const std::vector<std::string> &args, std::string &output)
{
	int pipe_fds[2];
	if (pipe2(pipe_fds, O_CLOEXEC) != 0)
		return -1;
	const pid_t pid = spawn(args, pipe_fds, true);
	char chunk[512];
	ssize_t got;
	// The output is read to its end before waitpid; a child blocked on a full pipe would otherwise
	// never exit.
	while ((got = read(pipe_fds[0], chunk, sizeof(chunk))) > 0)
		output.append(chunk, static_cast<size_t>(got));
	close(pipe_fds[0]);
	int status = 0;
	if (pid < 0 || waitpid(pid, &status, 0) != pid)
		return -1;
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void must(const std::vector<std::string> &args)
{
	std::string output;
	if (run(args, output) == 0)
		return;
	std::string line;
	for (const auto &arg : args)
		line += arg + " ";
	throw NetLabUnavailable("network lab: `" + line + "` failed: " + output +
				"(the lab needs root and network namespaces with veth)");
}

} // namespace

NetLab::NetLab(const std::string &forwarder_path)
{
	// Names unique per process, so parallel tests never meet.
	const unsigned pid = static_cast<unsigned>(getpid());
	prefix = "kdlab" + std::to_string(pid);
	names[0] = prefix + "a";
	names[1] = prefix + "b";
	names[2] = prefix + "m";
	subnet = 16 + pid % 224;
	control_path = "/tmp/" + prefix + ".control";

	try {
		for (const auto &name : names) {
			must({"ip", "netns", "add", name});
			must({"ip", "-n", name, "link", "set", "lo", "up"});
			// IPv4 only: the sides then offer one address each, and the forwarder's checksum
			// work stays small.
			must({"ip", "netns", "exec", name, "sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1"});
			must({"ip", "netns", "exec", name, "sysctl", "-qw", "net.ipv6.conf.default.disable_ipv6=1"});
		}
		const char *side_ends[2] = {"a", "b"};
		for (int i = 0; i < 2; ++i) {
			const std::string inner = "lab0", outer = std::string("lab") + side_ends[i];
			// Each pair is made under temporary names and then renamed. Both sides see lab0, while
			// the middle gets laba and labb, the names handed to the forwarder below.
			must({"ip", "link", "add", prefix + "t", "netns", names[i], "type", "veth", "peer", "name",
			      prefix + "u", "netns", names[2]});
			must({"ip", "-n", names[i], "link", "set", prefix + "t", "name", inner});
			must({"ip", "-n", names[2], "link", "set", prefix + "u", "name", outer});
			must({"ip", "-n", names[i], "addr", "add", address(i == 0 ? Side::A : Side::B) + "/24", "dev",
			      inner});
			must({"ip", "-n", names[i], "link", "set", inner, "up"});
			must({"ip", "-n", names[2], "link", "set", outer, "up"});
		}
	} catch (...) {
		// The destructor doesn't run for an object whose constructor throws, so the namespaces
		// made so far are removed here.
		tear_down();
		throw;
	}

	int ready_pipe[2];
	if (pipe2(ready_pipe, O_CLOEXEC) != 0)
		throw NetLabUnavailable("network lab: no pipe for the forwarder");
	const std::vector<std::string> args = {"ip",           "netns", "exec", names[2],
					       forwarder_path, "laba",  "labb", control_path};
	forwarder_pid = spawn(args, ready_pipe, false);
	char ready[8] = {};
	// Blocks until the forwarder prints its ready line or exits. An exit closes the last writing
	// end, so the read returns 0 and the check below fails.
	const ssize_t got = read(ready_pipe[0], ready, 5);
	close(ready_pipe[0]);
	if (got != 5 || std::strncmp(ready, "ready", 5) != 0) {
		tear_down();
		throw NetLabUnavailable("network lab: the forwarder " + forwarder_path + " did not start");
	}
}

NetLab::~NetLab()
{
	tear_down();
}

void NetLab::tear_down()
{
	if (forwarder_pid > 0) {
		try {
			// This has to come before the unlink below, since control connects through that path.
			// If the socket can't be reached, the signal ends the process instead, and waitpid
			// reaps it either way.
			control("quit");
		} catch (const std::exception &) {
			kill(forwarder_pid, SIGTERM);
		}
		waitpid(forwarder_pid, nullptr, 0);
		forwarder_pid = -1;
	}
	unlink(control_path.c_str());
	// Deleting a namespace takes its veth ends with it.
	for (const auto &name : names) {
		// The result is ignored because a partly built lab may lack some of the namespaces.
		std::string ignored;
		run({"ip", "netns", "del", name}, ignored);
	}
}

const std::string &NetLab::namespace_name(Side side) const
{
	return names[side == Side::A ? 0 : 1];
}

std::string NetLab::address(Side side) const
{
	return "10.231." + std::to_string(subnet) + (side == Side::A ? ".1" : ".2");
}

std::vector<std::string> NetLab::exec_prefix(Side side) const
{
	return {"ip", "netns", "exec", namespace_name(side)};
}

void NetLab::run_inside(Side side, const std::function<void()> &fn) const
{
	const std::string path = "/run/netns/" + namespace_name(side);
	std::exception_ptr failure;
	// setns moves only the calling thread, so a separate one enters the namespace and the caller
	// stays where it was. Sockets that fn opens remain in that namespace after the thread ends. An
	// exception must be carried over by hand, as one leaving the thread would terminate the
	// program.
	std::thread worker([&] {
		try {
			const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
			if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
				if (fd >= 0)
					close(fd);
				throw NetLabUnavailable("network lab: cannot enter " + path + ": " +
							std::strerror(errno));
			}
			close(fd);
			fn();
		} catch (...) {
			failure = std::current_exception();
		}
	});
	worker.join();
	if (failure)
		std::rethrow_exception(failure);
}

void NetLab::set(Direction direction, const Impairment &i)
{
	std::ostringstream line;
	// Each impairment key is sent, so this replaces earlier values, although the forwarder would
	// keep those of unnamed keys. The seed is not among them.
	line << "set " << (direction == Direction::AToB ? "a2b" : "b2a") << " loss=" << i.loss << " ge_p=" << i.ge_p
	     << " ge_r=" << i.ge_r << " ge_loss=" << i.ge_loss << " delay_ms=" << i.delay_ms
	     << " jitter_ms=" << i.jitter_ms << " reorder=" << i.reorder << " reorder_ms=" << i.reorder_ms
	     << " duplicate=" << i.duplicate << " rate_kbps=" << i.rate_kbps << " queue=" << i.queue_packets;
	const std::string answer = control(line.str());
	if (answer != "ok")
		throw std::runtime_error("network lab: forwarder refused settings: " + answer);
}

void NetLab::set_both(const Impairment &impairment)
{
	set(Direction::AToB, impairment);
	set(Direction::BToA, impairment);
}

void NetLab::seed(Direction direction, unsigned seed)
{
	// Naming only the seed leaves the impairments as they are. The forwarder's burst-loss state
	// isn't reset either.
	const std::string answer = control(std::string("set ") + (direction == Direction::AToB ? "a2b" : "b2a") +
					   " seed=" + std::to_string(seed));
	if (answer != "ok")
		throw std::runtime_error("network lab: forwarder refused the seed: " + answer);
}

DirectionStats NetLab::stats(Direction direction)
{
	// The answer alternates names and numbers. The forwarder counts from its start, so one phase
	// is measured as the difference between two calls.
	std::istringstream answer(control(direction == Direction::AToB ? "stats a2b" : "stats b2a"));
	DirectionStats stats;
	std::string word;
	while (answer >> word) {
		uint64_t value = 0;
		answer >> value;
		if (word == "received")
			stats.received = value;
		else if (word == "sent")
			stats.sent = value;
		else if (word == "lost")
			stats.lost = value;
		else if (word == "queue_dropped")
			stats.queue_dropped = value;
		else if (word == "duplicated")
			stats.duplicated = value;
	}
	return stats;
}

std::string NetLab::control(const std::string &line)
{
	sockaddr_un address = {};
	address.sun_family = AF_UNIX;
	std::strncpy(address.sun_path, control_path.c_str(), sizeof(address.sun_path) - 1);
	const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
		if (fd >= 0)
			close(fd);
		throw std::runtime_error("network lab: forwarder control socket unreachable");
	}
	const std::string request = line + "\n";
	std::string answer;
	// The newline ends the command for the forwarder, which would otherwise wait for its read
	// timeout. A short write or an early close can leave the answer empty, which set and seed
	// treat as a refusal.
	if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
		char c;
		while (read(fd, &c, 1) == 1 && c != '\n')
			answer += c;
	}
	close(fd);
	return answer;
}

} // namespace duetcast_test
