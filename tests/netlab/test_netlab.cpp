// Real UDP between the lab's two namespaces, with each impairment in turn: what arrives, when and
// in which order.
#include "support/netlab.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace duetcast_test {
namespace {

using Clock = std::chrono::steady_clock;
using Side = NetLab::Side;
using Direction = NetLab::Direction;
// Each socket lives in its own namespace, so both ends can bind this same port without a clash.
constexpr uint16_t kPort = 40000;

// latency_ms is the reader's clock minus the stamp carried in the packet. Both ends run in this
// process and read the same steady clock, so the difference is a true one-way time.
struct Arrival {
	uint32_t seq;
	double latency_ms;
	Clock::time_point at;
};

struct Received {
	std::vector<Arrival> arrivals;

	// Works on a sorted copy, because std::unique drops only equal neighbours and out_of_order
	// needs arrivals left as they came. Numbers 0, 2, 1, 2 give 3.
	size_t unique() const
	{
		std::vector<uint32_t> seqs;
		for (const auto &a : arrivals)
			seqs.push_back(a.seq);
		std::sort(seqs.begin(), seqs.end());
		return static_cast<size_t>(std::unique(seqs.begin(), seqs.end()) - seqs.begin());
	}
	// Counts steps back between neighbours, not displaced packets: 0, 3, 1, 2 counts one. A copy
	// right behind its original has an equal number and does not count.
	size_t out_of_order() const
	{
		size_t count = 0;
		for (size_t i = 1; i < arrivals.size(); ++i)
			count += arrivals[i].seq < arrivals[i - 1].seq;
		return count;
	}
};

class NetLabTest : public ::testing::Test {
protected:
	// When the lab is unavailable, FAIL leaves this method at once and the test body is skipped.
	// TearDown still runs then, with both descriptors at -1.
	void SetUp() override
	{
		try {
			lab = std::make_unique<NetLab>(DUETCAST_NETLAB_FORWARDER);
		} catch (const NetLabUnavailable &e) {
			FAIL() << e.what();
		}
		sender = bound_socket(Side::A);
		receiver = bound_socket(Side::B);
		// Address resolution first, so that no case below measures it.
		ASSERT_EQ(exchange(5, 100, std::chrono::milliseconds(1), 100).unique(), 5u);
	}
	void TearDown() override
	{
		for (int fd : {sender, receiver})
			if (fd >= 0)
				close(fd);
	}

	// A socket stays in the network namespace it was created in, so only its creation and binding
	// run inside; exchange uses the descriptor from outside. A failure is reported with EXPECT
	// because ASSERT cannot be used in a function that returns a value.
	int bound_socket(Side side)
	{
		int fd = -1;
		lab->run_inside(side, [&] {
			fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
			sockaddr_in address = {};
			address.sin_family = AF_INET;
			address.sin_port = htons(kPort);
			inet_pton(AF_INET, lab->address(side).c_str(), &address.sin_addr);
			// Room for every packet of a case even when the reading thread is held up.
			const int room = 8 << 20;
			// SO_RCVBUFFORCE may exceed the system's rmem_max limit, which plain SO_RCVBUF may
			// not; it needs CAP_NET_ADMIN.
			setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof(room));
			if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
				close(fd);
				fd = -1;
			}
		});
		EXPECT_GE(fd, 0) << "no UDP socket in the lab's namespace";
		return fd;
	}

	// Sends count packets of size bytes from a to b, gap apart, and collects what arrives until
	// nothing has come for quiet_ms.
	Received exchange(int count, size_t size, std::chrono::microseconds gap, int quiet_ms = 300)
	{
		Received received;
		// The reader starts before the first send, and its quiet_ms also runs while it waits for
		// the first packet. The gap plus the path's delay must therefore stay below quiet_ms, or
		// reading ends early. No lock guards received, since it is not touched here until the
		// join.
		std::thread reader([&] {
			std::vector<char> buffer(2048);
			pollfd polled = {receiver, POLLIN, 0};
			while (poll(&polled, 1, quiet_ms) > 0) {
				// Too short for the 4-byte number and the 8-byte stamp; a failed recv, -1, is
				// passed over here too.
				if (recv(receiver, buffer.data(), buffer.size(), 0) < 12)
					continue;
				uint32_t seq;
				int64_t sent_ns;
				std::memcpy(&seq, buffer.data(), 4);
				std::memcpy(&sent_ns, buffer.data() + 4, 8);
				const auto now = Clock::now();
				received.arrivals.push_back(
					{seq, (now.time_since_epoch().count() - sent_ns) / 1e6, now});
			}
		});
		sockaddr_in to = {};
		to.sin_family = AF_INET;
		to.sin_port = htons(kPort);
		inet_pton(AF_INET, lab->address(Side::B).c_str(), &to.sin_addr);
		std::vector<char> packet(std::max<size_t>(size, 12));
		auto next = Clock::now();
		for (uint32_t seq = 0; seq < static_cast<uint32_t>(count); ++seq) {
			// Waits for a point on a fixed schedule rather than for a span, so lateness does not
			// add up: after a stall the overdue packets go out back to back.
			std::this_thread::sleep_until(next);
			next += gap;
			const int64_t now_ns = Clock::now().time_since_epoch().count();
			std::memcpy(packet.data(), &seq, 4);
			std::memcpy(packet.data() + 4, &now_ns, 8);
			sendto(sender, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to));
		}
		reader.join();
		return received;
	}

	std::unique_ptr<NetLab> lab;
	int sender = -1;
	int receiver = -1;
};

TEST_F(NetLabTest, CleanPathCarriesEveryPacketInOrder)
{
	const Received received = exchange(500, 200, std::chrono::microseconds(200));
	EXPECT_EQ(received.arrivals.size(), 500u);
	EXPECT_EQ(received.unique(), 500u);
	EXPECT_EQ(received.out_of_order(), 0u);
	const DirectionStats stats = lab->stats(Direction::AToB);
	EXPECT_GE(stats.sent, 500u); // ARP and the like cross too
	EXPECT_EQ(stats.lost, 0u);
}

// The figures are fractions of the packets sent. A min_out_of_order of 0 also demands that the
// order is kept exactly.
struct Expectation {
	const char *name;
	Impairment impairment;
	double min_delivered; // unique packets over sent
	double max_delivered;
	double min_extra; // duplicates over sent
	double min_out_of_order;
};

TEST_F(NetLabTest, EachImpairmentShowsInTheTraffic)
{
	Impairment loss;
	loss.loss = 0.2;
	Impairment duplicate;
	duplicate.duplicate = 0.2;
	Impairment reorder;
	reorder.reorder = 0.2;
	reorder.reorder_ms = 5;
	// The bounds leave room for chance. Of 2000 packets, a loss of 0.2 should let about 1600
	// through, and 1480 to 1720 pass; duplication should add about 400 copies, and 280 are enough.
	const Expectation cases[] = {
		{"random loss", loss, 0.74, 0.86, 0.0, 0.0},
		{"duplication", duplicate, 1.0, 1.0, 0.14, 0.0},
		{"reordering", reorder, 1.0, 1.0, 0.0, 0.05},
	};
	constexpr int count = 2000;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		lab->set(Direction::AToB, c.impairment);
		lab->seed(Direction::AToB, 7);
		const Received received = exchange(count, 200, std::chrono::microseconds(500));
		const double delivered = double(received.unique()) / count;
		EXPECT_GE(delivered, c.min_delivered);
		EXPECT_LE(delivered, c.max_delivered);
		EXPECT_GE(double(received.arrivals.size() - received.unique()) / count, c.min_extra);
		EXPECT_GE(double(received.out_of_order()) / count, c.min_out_of_order);
		if (c.min_out_of_order == 0) {
			EXPECT_EQ(received.out_of_order(), 0u);
		}
	}
}

TEST_F(NetLabTest, GilbertElliottLossComesInBursts)
{
	// Mean time in the bad state 1 / ge_r = 5 packets; share of loss p / (p + r), about 4.8 %.
	Impairment bursts;
	// A bad spell should begin about every 105 packets, 100 good and 5 bad, so 4000 packets hold
	// roughly 38 spells.
	bursts.ge_p = 0.01;
	bursts.ge_r = 0.2;
	lab->set(Direction::AToB, bursts);
	lab->seed(Direction::AToB, 11);
	constexpr int count = 4000;
	const Received received = exchange(count, 200, std::chrono::microseconds(250));
	std::vector<bool> arrived(count, false);
	for (const auto &a : received.arrivals)
		arrived[a.seq] = true;
	int lost = 0, runs = 0;
	for (int i = 0; i < count; ++i) {
		lost += !arrived[i];
		// A run is counted at its first lost packet only. Arrived, lost, lost, arrived, lost gives
		// 3 lost in 2 runs, a mean of 1.5.
		runs += !arrived[i] && (i == 0 || arrived[i - 1]);
	}
	ASSERT_GT(runs, 0);
	EXPECT_GT(double(lost) / count, 0.02);
	EXPECT_LT(double(lost) / count, 0.09);
	// Independent losses at the same share would average barely more than 1 per run, so a mean of
	// 3 tells bursts from random loss.
	EXPECT_GE(double(lost) / runs, 3.0) << lost << " lost in " << runs << " runs";
}

TEST_F(NetLabTest, DelayAndJitterKeepTheOrder)
{
	Impairment path;
	path.delay_ms = 40;
	path.jitter_ms = 10;
	lab->set(Direction::AToB, path);
	// Packets leave 2 ms apart while the jitter spans 20 ms, so delays drawn for each packet alone
	// would let later ones overtake. The order check below would then fail.
	const Received received = exchange(300, 200, std::chrono::milliseconds(2));
	ASSERT_EQ(received.unique(), 300u);
	EXPECT_EQ(received.out_of_order(), 0u);
	double low = 1e9, high = 0;
	for (const auto &a : received.arrivals) {
		low = std::min(low, a.latency_ms);
		high = std::max(high, a.latency_ms);
	}
	// The shortest delay is 40 - 10 = 30 ms, less 1 ms of slack.
	EXPECT_GE(low, 29.0);
	EXPECT_LE(high, 80.0); // 50 at most, and room for a busy machine
	EXPECT_GE(high - low, 8.0) << "no jitter seen";
}

TEST_F(NetLabTest, RateLimitPacesAndItsQueueDropsTheRest)
{
	// 1000-byte packets at 800 kbit/s leave 10 ms apart; 100 sent at once overflow a queue of 10.
	Impairment narrow;
	narrow.rate_kbps = 800;
	narrow.queue_packets = 10;
	lab->set(Direction::AToB, narrow);
	// All 100 packets are sent within about 5 ms, half the time one needs to leave. About ten
	// queued packets and the one being sent get through, and nearly 90 are dropped.
	const Received received = exchange(100, 1000, std::chrono::microseconds(50));
	// Must stop the test on failure: with no gaps, the median below would read an empty vector.
	ASSERT_GE(received.arrivals.size(), 5u);
	EXPECT_LE(received.arrivals.size(), 20u);
	EXPECT_GT(lab->stats(Direction::AToB).queue_dropped, 70u);
	// The median gap: a busy machine may hold one packet up, which says nothing about the pace.
	std::vector<double> gaps;
	for (size_t i = 1; i < received.arrivals.size(); ++i)
		gaps.push_back(
			std::chrono::duration<double, std::milli>(received.arrivals[i].at - received.arrivals[i - 1].at)
				.count());
	std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
	const double per_packet_ms = gaps[gaps.size() / 2];
	EXPECT_GE(per_packet_ms, 8.0);
	EXPECT_LE(per_packet_ms, 14.0);
}

TEST_F(NetLabTest, SettingsChangeWhileTrafficFlows)
{
	Impairment cut;
	cut.loss = 1.0;
	lab->set(Direction::AToB, cut);
	// Sending takes about 50 ms, so a quiet time of 150 ms still listens for some 100 ms after the
	// last packet.
	EXPECT_EQ(exchange(100, 200, std::chrono::microseconds(500), 150).arrivals.size(), 0u);
	// The other direction was left alone.
	EXPECT_EQ(lab->stats(Direction::BToA).lost, 0u);
	lab->set(Direction::AToB, Impairment{});
	EXPECT_EQ(exchange(100, 200, std::chrono::microseconds(500)).unique(), 100u);
}

} // namespace
} // namespace duetcast_test
