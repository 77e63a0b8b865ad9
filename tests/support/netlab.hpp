// A network lab for tests and benchmarks (Linux, root): two sides, each in a network namespace of
// its own, joined through a third namespace where duetcast-netlab-forwarder bridges every frame
// and impairs each direction as told, also while a link runs.
//
//   [side a: 10.231.<n>.1/24 on "lab0"] -- veth -- [middle: forwarder] -- veth -- [side b: .2]
//
// The namespaces, the veth pairs and the forwarder are made by the constructor and removed by the
// destructor. Not thread-safe: one thread drives a lab.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace duetcast_test {

struct Impairment {
	double loss = 0.0; // random loss outside bursts
	// Gilbert-Elliott bursts: per packet chance to enter (ge_p) and to leave (ge_r) the bad
	// state, and the loss inside it. ge_p = 0 turns bursts off.
	double ge_p = 0.0;
	double ge_r = 1.0;
	double ge_loss = 1.0;
	double delay_ms = 0.0;  // one way
	double jitter_ms = 0.0; // uniform +-, order kept
	double reorder = 0.0;   // chance a packet is held back reorder_ms, letting later ones pass
	double reorder_ms = 10.0;
	double duplicate = 0.0;
	double rate_kbps = 0.0; // 0: unlimited
	int queue_packets = 0;  // packets waiting for the rate limit before tail drop; 0: unlimited

	// Named conditions, for tables that read as the path they make: start from none() or
	// round_trip() and add what the path does, e.g. Impairment::round_trip(40).lossy(0.01).
	static Impairment none() { return {}; }
	// Half of `rtt_ms` on each way (a condition set on both ways gives that round trip).
	static Impairment round_trip(double rtt_ms) { return none().delayed(rtt_ms / 2); }
	Impairment delayed(double one_way_ms) const
	{
		return with([&](Impairment &i) { i.delay_ms = one_way_ms; });
	}
	Impairment lossy(double chance) const
	{
		return with([&](Impairment &i) { i.loss = chance; });
	}
	Impairment jittery(double ms) const
	{
		return with([&](Impairment &i) { i.jitter_ms = ms; });
	}
	Impairment reordering(double chance) const
	{
		return with([&](Impairment &i) { i.reorder = chance; });
	}
	// A bottleneck of `bps` whose tail-drop queue holds about `queue_ms` at that rate (full-size
	// packets), as a home uplink's router does.
	Impairment capped(double bps, double queue_ms = 300) const
	{
		return with([&](Impairment &i) {
			i.rate_kbps = bps / 1000;
			i.queue_packets = std::max(1, int(bps * queue_ms / 1000 / (1200 * 8)));
		});
	}

private:
	template <typename Change> Impairment with(Change change) const
	{
		Impairment changed = *this;
		change(changed);
		return changed;
	}
};

struct DirectionStats {
	uint64_t received = 0, sent = 0, lost = 0, queue_dropped = 0, duplicated = 0;
};

class NetLab {
public:
	enum class Side { A, B };
	enum class Direction { AToB, BToA };

	// Throws NetLabUnavailable with the failing step and the system's answer when namespaces
	// cannot be made here (not root, no veth); never skips quietly.
	explicit NetLab(const std::string &forwarder_path);
	~NetLab();
	NetLab(const NetLab &) = delete;
	NetLab &operator=(const NetLab &) = delete;

	const std::string &namespace_name(Side side) const;
	// The side's IPv4 address on the lab link.
	std::string address(Side side) const;
	// Runs a program inside the side's namespace: prefix it to an argument list.
	std::vector<std::string> exec_prefix(Side side) const;
	// Runs fn on a thread of its own moved into the side's namespace: sockets it opens live there
	// and may be used from any thread afterwards.
	void run_inside(Side side, const std::function<void()> &fn) const;

	void set(Direction direction, const Impairment &impairment);
	void set_both(const Impairment &impairment);
	// Fixes the random draws of a direction, for a repeatable run.
	void seed(Direction direction, unsigned seed);
	DirectionStats stats(Direction direction);

private:
	std::string control(const std::string &line);
	// Stops the forwarder and removes the namespaces; harmless to repeat.
	void tear_down();

	std::string prefix;
	std::string names[3]; // a, b, middle
	unsigned subnet = 0;
	std::string control_path;
	int forwarder_pid = -1;
};

struct NetLabUnavailable : std::runtime_error {
	using std::runtime_error::runtime_error;
};

} // namespace duetcast_test
