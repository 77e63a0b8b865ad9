// Received sound as the network delivers it (late, in bursts, with gaps) never makes OBS raise its
// global audio buffering, which would delay the whole program's sound.
#include "remote-fixture.hpp"

#include <util/platform.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>

namespace {

using namespace duetcast_test;
using Clock = std::chrono::steady_clock;

// When each 20 ms packet reaches the receiver, relative to when it was sent; negative for a packet
// that never arrives.
struct DeliveryPattern {
	const char *name;
	double (*delay_ms)(int packet);
};

constexpr int kPackets = 250; // five seconds of sound

// Each source is named after its case, so a buffering line names the case that caused it.
std::string buffering_lines_for(const std::string &source_name)
{
	std::string lines;
	for (const std::string &line : log_lines()) {
		if (line.find("audio buffering") != std::string::npos &&
		    line.find("(source: " + source_name + ")") != std::string::npos) {
			lines += line + "\n";
		}
	}
	return lines;
}

class RemoteAudioTiming : public testing::TestWithParam<DeliveryPattern> {};

TEST_P(RemoteAudioTiming, NeverRaisesObsAudioBuffering)
{
	clear_log();
	const std::string name = std::string("sound-") + GetParam().name;
	OBSSourceAutoRelease source = create_remote_source(name.c_str());
	ASSERT_NE(source.Get(), nullptr);
	obs_set_output_source(0, source);
	AudioProbe probe(source);
	const auto packets = encode_opus(kPackets);

	// Let OBS's audio settle on this source before the sound starts.
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	const auto start = Clock::now();
	size_t delivered = 0;
	for (int i = 0; i < kPackets; i++) {
		const double delay = GetParam().delay_ms(i);
		if (delay < 0)
			continue;
		std::this_thread::sleep_until(start +
					      std::chrono::microseconds(static_cast<int64_t>((i * 20 + delay) * 1000)));
		ObsTestEnvironment::hooks().on_remote_audio_frame(packets[static_cast<size_t>(i)]);
		delivered++;
	}
	// The last packets leave the mix.
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	obs_set_output_source(0, nullptr);

	EXPECT_EQ(buffering_lines_for(name), "");
	EXPECT_EQ(count_log_lines("audio is lagging"), 0u);
	// Nearly all of the sound reaches OBS: at most a few blocks are dropped to catch up.
	EXPECT_GE(probe.frames.load(), (delivered - 10) * 960);
	destroy_source(source);
}

INSTANTIATE_TEST_SUITE_P(
	Deliveries, RemoteAudioTiming,
	testing::Values(
		// Every packet on time: the baseline.
		DeliveryPattern{"OnTime", [](int) { return 0.0; }},
		// A queue builds up on the way: each packet a little later than the one before, up to 250 ms,
		// as when the sender's clock runs slow or a link fills.
		DeliveryPattern{"GrowingDelay", [](int i) { return std::min(250.0, i * 2.0); }},
		// Stalls: every 50th packet held 150 ms, the following ones released with it in a burst.
		DeliveryPattern{"Stalls",
				[](int i) {
					const int within = i % 50;
					return within < 8 ? std::max(0.0, 150.0 - within * 20.0) : 0.0;
				}},
		// Jitter of up to 60 ms and one packet in thirty lost.
		DeliveryPattern{"JitterAndLoss",
				[](int i) { return i % 30 == 29 ? -1.0 : std::fmod(i * 37.0, 60.0); }}),
	[](const testing::TestParamInfo<DeliveryPattern> &info) { return std::string(info.param.name); });

} // namespace
