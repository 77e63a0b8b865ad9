// The middle of the network lab: bridges every Ethernet frame between two interfaces of its own
// namespace (one veth end towards each side) and impairs each direction on the way: random and
// Gilbert-Elliott burst loss, delay, jitter, reordering, duplication and a rate limit with a
// bounded queue. The kernel here has no netem, so this does its work in user space.
//
// Usage: duetcast-netlab-forwarder <interface a> <interface b> <control socket path>
//
// The control socket (Unix stream) takes one line per connection and answers one line:
//   set a2b|b2a key=value ...   -> "ok" or "error <why>"; unnamed keys keep their values
//   stats a2b|b2a               -> "received N sent N lost N queue_dropped N duplicated N"
//   quit                        -> "ok", then the program ends
// Keys: loss, ge_p, ge_r, ge_loss, delay_ms, jitter_ms, reorder, reorder_ms, duplicate,
// rate_kbps (0: unlimited), queue (packets waiting for the rate limit; 0: unlimited), seed.
// "ready" goes to stdout once both interfaces and the control socket are open.
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <queue>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Settings {
	double loss = 0.0;    // chance of a drop in the good state
	double ge_p = 0.0;    // good -> bad per packet
	double ge_r = 1.0;    // bad -> good per packet
	double ge_loss = 1.0; // chance of a drop in the bad state
	double delay_ms = 0.0;
	double jitter_ms = 0.0; // uniform in [-jitter, +jitter], order kept
	double reorder = 0.0;   // chance a packet is held back reorder_ms so later ones pass it
	double reorder_ms = 10.0;
	double duplicate = 0.0;
	double rate_kbps = 0.0;
	size_t queue = 0;
};

struct Stats {
	uint64_t received = 0, sent = 0, lost = 0, queue_dropped = 0, duplicated = 0;
};

struct Pending {
	Clock::time_point due;
	uint64_t order;
	std::vector<uint8_t> frame;
	bool operator>(const Pending &other) const { return due != other.due ? due > other.due : order > other.order; }
};

class Direction {
public:
	Settings settings;
	Stats stats;

	// Schedules a frame that arrived now; copies go into pending.
	void arrive(const uint8_t *data, size_t size, Clock::time_point now)
	{
		++stats.received;
		if (lose()) {
			++stats.lost;
			return;
		}
		const int copies = chance(settings.duplicate) ? 2 : 1;
		stats.duplicated += copies - 1;
		for (int i = 0; i < copies; ++i) {
			Clock::time_point leave = now;
			if (settings.rate_kbps > 0) {
				while (!serialised.empty() && serialised.front() <= now)
					serialised.pop_front();
				if (settings.queue > 0 && serialised.size() >= settings.queue) {
					++stats.queue_dropped;
					continue;
				}
				const auto start = std::max(now, link_free);
				link_free = start +
					    std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
						    size * 8.0 / (settings.rate_kbps * 1000.0)));
				serialised.push_back(link_free);
				leave = link_free;
			}
			double extra_ms = settings.delay_ms;
			if (settings.jitter_ms > 0)
				extra_ms += std::uniform_real_distribution<double>(-settings.jitter_ms,
										   settings.jitter_ms)(random);
			Clock::time_point due =
				leave + std::chrono::duration_cast<Clock::duration>(
						std::chrono::duration<double, std::milli>(std::max(0.0, extra_ms)));
			if (chance(settings.reorder)) {
				due += std::chrono::duration_cast<Clock::duration>(
					std::chrono::duration<double, std::milli>(settings.reorder_ms));
			} else {
				// Jitter alone keeps the order, as on a real path.
				due = std::max(due, last_due);
				last_due = due;
			}
			pending.push(Pending{due, next_order++, std::vector<uint8_t>(data, data + size)});
		}
	}

	void reseed(unsigned seed) { random.seed(seed); }

	std::priority_queue<Pending, std::vector<Pending>, std::greater<>> pending;

private:
	bool chance(double p) { return p > 0 && std::uniform_real_distribution<double>(0.0, 1.0)(random) < p; }

	bool lose()
	{
		// Gilbert-Elliott: the state moves first, then the state's own loss applies.
		if (settings.ge_p > 0) {
			if (bad ? chance(settings.ge_r) : chance(settings.ge_p))
				bad = !bad;
		} else {
			bad = false;
		}
		return chance(bad ? settings.ge_loss : settings.loss);
	}

	std::mt19937_64 random{std::random_device{}()};
	bool bad = false;
	Clock::time_point link_free{};
	Clock::time_point last_due{};
	std::deque<Clock::time_point> serialised;
	uint64_t next_order = 0;
};

uint32_t sum16(const uint8_t *data, size_t size, uint32_t sum)
{
	for (size_t i = 0; i + 1 < size; i += 2)
		sum += uint32_t(data[i]) << 8 | data[i + 1];
	if (size % 2)
		sum += uint32_t(data[size - 1]) << 8;
	return sum;
}

// A veth hands over UDP and TCP with the checksum left for the hardware to fill in (there is
// none): taken off the wire as is, the far side would drop them. So every IPv4 UDP and TCP
// segment gets its checksum written here. Fragments and other protocols pass untouched.
void fill_checksum(uint8_t *frame, size_t size)
{
	if (size < 34 || frame[12] != 0x08 || frame[13] != 0x00)
		return;
	uint8_t *ip = frame + 14;
	const size_t header = size_t(ip[0] & 0x0f) * 4;
	const size_t total = size_t(ip[2]) << 8 | ip[3];
	const bool fragment = ((ip[6] & 0x3f) | ip[7]) != 0;
	if (header < 20 || total < header || 14 + total > size || fragment)
		return;
	const uint8_t protocol = ip[9];
	const size_t length = total - header, at = protocol == 17 ? 6 : protocol == 6 ? 16 : 0;
	if (at == 0 || length < at + 2)
		return;
	uint8_t *l4 = ip + header;
	if (protocol == 17 && l4[6] == 0 && l4[7] == 0)
		return; // UDP without a checksum
	l4[at] = l4[at + 1] = 0;
	uint32_t sum = sum16(ip + 12, 8, 0) + protocol + uint32_t(length);
	sum = sum16(l4, length, sum);
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	uint16_t result = static_cast<uint16_t>(~sum);
	if (protocol == 17 && result == 0)
		result = 0xffff;
	l4[at] = uint8_t(result >> 8);
	l4[at + 1] = uint8_t(result);
}

int open_interface(const char *name)
{
	const int index = static_cast<int>(if_nametoindex(name));
	if (index == 0)
		return -1;
	const int fd = socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ALL));
	if (fd < 0)
		return -1;
	sockaddr_ll address = {};
	address.sll_family = AF_PACKET;
	address.sll_protocol = htons(ETH_P_ALL);
	address.sll_ifindex = index;
	packet_mreq membership = {};
	membership.mr_ifindex = index;
	membership.mr_type = PACKET_MR_PROMISC;
	const int one = 1;
	// Room for a burst while this program waits for a core: the lab must not lose on its own.
	const int room = 8 << 20;
	setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof(room));
	if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
	    setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &membership, sizeof(membership)) != 0 ||
	    setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof(one)) != 0) {
		close(fd);
		return -1;
	}
	return fd;
}

int open_control(const std::string &path)
{
	sockaddr_un address = {};
	address.sun_family = AF_UNIX;
	if (path.size() >= sizeof(address.sun_path))
		return -1;
	std::strcpy(address.sun_path, path.c_str());
	unlink(path.c_str());
	const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -1;
	if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 || listen(fd, 8) != 0) {
		close(fd);
		return -1;
	}
	return fd;
}

bool apply(Settings &settings, const std::string &key, double value, Direction &direction)
{
	if (key == "loss")
		settings.loss = value;
	else if (key == "ge_p")
		settings.ge_p = value;
	else if (key == "ge_r")
		settings.ge_r = value;
	else if (key == "ge_loss")
		settings.ge_loss = value;
	else if (key == "delay_ms")
		settings.delay_ms = value;
	else if (key == "jitter_ms")
		settings.jitter_ms = value;
	else if (key == "reorder")
		settings.reorder = value;
	else if (key == "reorder_ms")
		settings.reorder_ms = value;
	else if (key == "duplicate")
		settings.duplicate = value;
	else if (key == "rate_kbps")
		settings.rate_kbps = value;
	else if (key == "queue")
		settings.queue = static_cast<size_t>(value);
	else if (key == "seed")
		direction.reseed(static_cast<unsigned>(value));
	else
		return false;
	return true;
}

// One command line in, one answer line out.
std::string command(const std::string &line, Direction directions[2], bool &quit)
{
	std::istringstream words(line);
	std::string verb, which;
	words >> verb;
	if (verb == "quit") {
		quit = true;
		return "ok";
	}
	words >> which;
	if (which != "a2b" && which != "b2a")
		return "error direction is a2b or b2a";
	Direction &direction = directions[which == "a2b" ? 0 : 1];
	if (verb == "stats") {
		const Stats &s = direction.stats;
		std::ostringstream out;
		out << "received " << s.received << " sent " << s.sent << " lost " << s.lost << " queue_dropped "
		    << s.queue_dropped << " duplicated " << s.duplicated;
		return out.str();
	}
	if (verb != "set")
		return "error unknown command";
	Settings settings = direction.settings;
	std::string item;
	while (words >> item) {
		const size_t equals = item.find('=');
		char *end = nullptr;
		const double value = equals == std::string::npos ? 0.0 : std::strtod(item.c_str() + equals + 1, &end);
		if (equals == std::string::npos || !end || *end != '\0' || value < 0 ||
		    !apply(settings, item.substr(0, equals), value, direction))
			return "error bad setting " + item;
	}
	direction.settings = settings;
	return "ok";
}

void serve_control(int listener, Direction directions[2], bool &quit)
{
	const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
	if (client < 0)
		return;
	// A client writes its line at once; a short timeout keeps a stuck one from stopping the traffic.
	timeval timeout = {0, 200000};
	setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
	std::string line;
	char c;
	while (line.size() < 4096 && read(client, &c, 1) == 1 && c != '\n')
		line += c;
	const std::string answer = command(line, directions, quit) + "\n";
	if (write(client, answer.data(), answer.size()) < 0) {
		// The client went away; nothing to tell it.
	}
	close(client);
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 4) {
		std::fprintf(stderr, "usage: %s <interface a> <interface b> <control socket path>\n", argv[0]);
		return 2;
	}
	const int sides[2] = {open_interface(argv[1]), open_interface(argv[2])};
	const int control = open_control(argv[3]);
	if (sides[0] < 0 || sides[1] < 0 || control < 0) {
		std::fprintf(stderr, "netlab forwarder: cannot open %s, %s or %s: %s\n", argv[1], argv[2], argv[3],
			     std::strerror(errno));
		return 1;
	}
	std::printf("ready\n");
	std::fflush(stdout);

	Direction directions[2]; // 0: a to b, 1: b to a
	std::vector<uint8_t> buffer(65536);
	bool quit = false;
	while (!quit) {
		const auto now = Clock::now();
		for (int d = 0; d < 2; ++d) {
			auto &pending = directions[d].pending;
			while (!pending.empty() && pending.top().due <= now) {
				const auto &frame = pending.top().frame;
				if (send(sides[1 - d], frame.data(), frame.size(), 0) >= 0)
					++directions[d].stats.sent;
				pending.pop();
			}
		}
		int timeout_ms = 1000;
		for (const auto &direction : directions)
			if (!direction.pending.empty()) {
				const auto wait = std::chrono::ceil<std::chrono::milliseconds>(
					direction.pending.top().due - Clock::now());
				timeout_ms =
					std::min<int>(timeout_ms, std::max<int>(0, static_cast<int>(wait.count())));
			}
		pollfd polled[3] = {{sides[0], POLLIN, 0}, {sides[1], POLLIN, 0}, {control, POLLIN, 0}};
		if (poll(polled, 3, timeout_ms) < 0 && errno != EINTR)
			return 1;
		for (int d = 0; d < 2; ++d) {
			if (!(polled[d].revents & POLLIN))
				continue;
			for (int i = 0; i < 64; ++i) {
				const ssize_t size = recv(sides[d], buffer.data(), buffer.size(), 0);
				if (size <= 0)
					break;
				fill_checksum(buffer.data(), static_cast<size_t>(size));
				directions[d].arrive(buffer.data(), static_cast<size_t>(size), Clock::now());
			}
		}
		if (polled[2].revents & POLLIN)
			serve_control(control, directions, quit);
	}
	unlink(argv[3]);
	return 0;
}
