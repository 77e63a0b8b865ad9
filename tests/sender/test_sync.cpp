// Sound and picture of one instant stay together along the whole road: a picture that flashes white
// and a beep that starts at the same moment are sent through OBS's encoders and two transports, and
// the remote source must present the flash and the beep within a few tens of milliseconds.
#include "sender-fixture.hpp"

#include "remote/remote-receiver.hpp"
#include "transport-test-support.hpp"

#include <util/platform.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace duetcast_sender_test {
namespace {

using namespace std::chrono_literals;

const auto *environment = testing::AddGlobalTestEnvironment(new SenderObsEnvironment);

constexpr const char *kFlashSourceId = "duetcast_test_flash";
constexpr const char *kBeepSourceId = "duetcast_test_beep";
constexpr uint32_t kWidth = 320, kHeight = 240;
constexpr int kFramesPerFlash = 30; // one flash a second
constexpr uint64_t kBeepNs = 100'000'000;

// The OBS time of the latest flash, which the beep source starts its beep at.
std::atomic<uint64_t> latest_flash_ns{0};

// Dark grey pictures at 30 fps, white for four pictures once a second: a busy OBS may skip a
// picture, and the flash must still be seen.
void paint_flash(I420Picture &picture, uint64_t n, uint64_t timestamp_ns)
{
	const bool flash = n % kFramesPerFlash >= kFramesPerFlash - 4;
	if (n % kFramesPerFlash == kFramesPerFlash - 4)
		latest_flash_ns = timestamp_ns;
	picture.fill({flash ? 235 : 40, 128, 128});
}

// Silence, with a 100 ms 1 kHz beep from each flash on.
void write_beep(std::vector<float> &samples, uint64_t start_ns)
{
	const uint64_t flash = latest_flash_ns;
	for (size_t i = 0; i < samples.size(); i++) {
		const uint64_t at = start_ns + uint64_t(i) * 1'000'000'000ull / 48000;
		const bool beeping = flash && at >= flash && at < flash + kBeepNs;
		samples[i] = beeping ? float(0.5 * std::sin(2.0 * M_PI * 1000.0 * double(at - flash) / 1e9)) : 0.0f;
	}
}

void register_sync_sources()
{
	duetcast_test::register_generated_source(kFlashSourceId, "Flash", OBS_SOURCE_ASYNC_VIDEO, [](obs_data_t *) {
		Generator flash;
		flash.width = kWidth;
		flash.height = kHeight;
		flash.paint = paint_flash;
		return flash;
	});
	duetcast_test::register_generated_source(kBeepSourceId, "Beep", OBS_SOURCE_AUDIO, [](obs_data_t *) {
		Generator beep;
		beep.sound = write_beep;
		return beep;
	});
}

// When the remote source presents each flash (the OBS clock when OBS takes the white picture up as
// the source's current frame) and each beep (the OBS time the source gave the beep's first sample).
class SyncWatcher {
public:
	explicit SyncWatcher(obs_source_t *source) : source(source), thread([this] { watch_pictures(); })
	{
		obs_source_add_audio_capture_callback(source, captured, this);
	}
	~SyncWatcher()
	{
		obs_source_remove_audio_capture_callback(source, captured, this);
		running = false;
		thread.join();
	}

	std::vector<uint64_t> flashes() const
	{
		std::lock_guard<std::mutex> lock(mutex);
		return flash_times;
	}
	std::vector<uint64_t> beeps() const
	{
		std::lock_guard<std::mutex> lock(mutex);
		return beep_times;
	}

private:
	void watch_pictures()
	{
		bool white = false;
		while (running) {
			if (obs_source_frame *frame = obs_source_get_frame(source)) {
				const uint64_t now = os_gettime_ns();
				const uint8_t centre =
					frame->data[0][frame->height / 2 * frame->linesize[0] + frame->width / 2];
				obs_source_release_frame(source, frame);
				const bool now_white = centre > 180;
				if (now_white && !white) {
					std::lock_guard<std::mutex> lock(mutex);
					flash_times.push_back(now);
				}
				white = now_white;
			}
			std::this_thread::sleep_for(1ms);
		}
	}

	static void captured(void *param, obs_source_t *, const audio_data *audio, bool)
	{
		auto *self = static_cast<SyncWatcher *>(param);
		const auto *samples = reinterpret_cast<const float *>(audio->data[0]);
		for (uint32_t i = 0; samples && i < audio->frames; i++) {
			const uint64_t at = audio->timestamp + uint64_t(i) * 1'000'000'000ull / 48000;
			const bool loud = std::fabs(samples[i]) > 0.1f;
			if (loud && at > self->quiet_until) {
				std::lock_guard<std::mutex> lock(self->mutex);
				self->beep_times.push_back(at);
			}
			if (loud)
				self->quiet_until = at + 2 * kBeepNs;
		}
	}

	obs_source_t *source;
	mutable std::mutex mutex;
	std::vector<uint64_t> flash_times;
	std::vector<uint64_t> beep_times;
	uint64_t quiet_until = 0; // the audio thread's alone
	std::atomic<bool> running{true};
	std::thread thread;
};

class SenderSyncTest : public SenderFixture {};

TEST_F(SenderSyncTest, SoundAndPictureOfOneInstantArriveTogether)
{
	register_sync_sources();
	OBSSourceAutoRelease flash = obs_source_create(kFlashSourceId, "flash", nullptr, nullptr);
	OBSSourceAutoRelease beep = obs_source_create(kBeepSourceId, "beep", nullptr, nullptr);
	OBSSourceAutoRelease remote = create_remote_source();
	obs_set_output_source(1, remote);
	SyncWatcher watcher(remote);

	korvan::test::LinkedPair pair;
	const auto stop_sender = stop_sender_on_exit();
	pair.b.set_video_frame_handler([](korvan::EncodedFrame frame) { on_remote_video_frame(std::move(frame)); });
	pair.b.set_audio_frame_handler([](korvan::EncodedFrame frame) { on_remote_audio_frame(std::move(frame)); });
	pair.start_and_offer();
	ASSERT_TRUE(pair.wait_connected());
	ASSERT_TRUE(pair.wait_tracks_open());
	sender.set_sources("flash", "beep");
	ASSERT_TRUE(sender.start(&pair.a)) << errors.join("; ").toStdString();

	ASSERT_TRUE(wait_until([&] { return watcher.flashes().size() >= 6 && watcher.beeps().size() >= 6; }, 40000))
		<< watcher.flashes().size() << " flashes, " << watcher.beeps().size() << " beeps";
	sender.stop();
	obs_set_output_source(1, nullptr);

	// Each flash after the first (the link's start may cut one) against the beep nearest to it.
	const std::vector<uint64_t> flashes = watcher.flashes(), beeps = watcher.beeps();
	std::vector<double> offsets_ms; // sound after picture is positive
	for (size_t i = 1; i < flashes.size(); i++) {
		const auto nearest = std::min_element(beeps.begin(), beeps.end(), [&](uint64_t a, uint64_t b) {
			return std::llabs(int64_t(a - flashes[i])) < std::llabs(int64_t(b - flashes[i]));
		});
		const double offset = double(int64_t(*nearest - flashes[i])) / 1e6;
		if (std::fabs(offset) < 500.0)
			offsets_ms.push_back(offset);
	}
	ASSERT_GE(offsets_ms.size(), 3u);
	std::sort(offsets_ms.begin(), offsets_ms.end());
	const double median = offsets_ms[offsets_ms.size() / 2];
	std::printf("sound against picture (ms, sound later positive): median %.1f, min %.1f, max %.1f over %zu\n",
		    median, offsets_ms.front(), offsets_ms.back(), offsets_ms.size());
	EXPECT_LE(std::fabs(median), 60.0);
	// Nor has the received sound made OBS delay the program's sound.
	EXPECT_EQ(count_log_lines("(source: remote)"), 0u);
	remote = nullptr;
	flash = nullptr;
	beep = nullptr;
}

} // namespace
} // namespace duetcast_sender_test
