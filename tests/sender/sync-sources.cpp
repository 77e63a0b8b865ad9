/*
 * Generates a test picture and a test sound tied to one clock value, then measures how far apart
 * they come out of a source. The picture painter stores the timestamp of a flash's first white
 * picture in a shared atomic, and the sound writer places its beep relative to that value.
 * SyncWatcher reduces each white or loud stretch to one time, and sync_offsets_ms pairs the two
 * lists afterwards.
 */
#include "sync-sources.hpp"

#include <util/platform.h>

#include <algorithm>
#include <cmath>

namespace duetcast_sender_test {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kWidth = 320, kHeight = 240;
constexpr int kFramesPerFlash = 30; // one flash a second
constexpr uint64_t kBeepNs = 100'000'000;

// The OBS time of the latest flash, which the beep source starts its beep at.
std::atomic<uint64_t> latest_flash_ns{0};

void paint_flash(I420Picture &picture, uint64_t n, uint64_t timestamp_ns)
{
	// Pictures 26 to 29 of each 30 are white, so the numbering starts with 26 dark pictures before
	// the first flash.
	const bool flash = n % kFramesPerFlash >= kFramesPerFlash - 4;
	if (n % kFramesPerFlash == kFramesPerFlash - 4)
		latest_flash_ns = timestamp_ns;
	picture.fill({flash ? 235 : 40, 128, 128});
}

void write_beep(std::vector<float> &samples, uint64_t start_ns)
{
	// Read once, so that the whole block is placed against the same flash; zero means none was
	// painted yet.
	const uint64_t flash = latest_flash_ns;
	for (size_t i = 0; i < samples.size(); i++) {
		const uint64_t at = start_ns + uint64_t(i) * 1'000'000'000ull / 48000;
		const bool beeping = flash && at >= flash && at < flash + kBeepNs;
		samples[i] = beeping ? float(0.5 * std::sin(2.0 * M_PI * 1000.0 * double(at - flash) / 1e9)) : 0.0f;
	}
}

} // namespace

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

SyncWatcher::SyncWatcher(obs_source_t *source)
    : source(source), watch(
			      source, [this](const obs_source_frame &frame) { on_picture(frame); },
			      duetcast_test::FrameWatch::Report::NewTimestamps, std::chrono::milliseconds(1))
{
	obs_source_add_audio_capture_callback(source, captured, this);
}

SyncWatcher::~SyncWatcher()
{
	obs_source_remove_audio_capture_callback(source, captured, this);
}

std::vector<uint64_t> SyncWatcher::flashes() const
{
	std::lock_guard<std::mutex> lock(mutex);
	return flash_times;
}

std::vector<uint64_t> SyncWatcher::beeps() const
{
	std::lock_guard<std::mutex> lock(mutex);
	return beep_times;
}

void SyncWatcher::on_picture(const obs_source_frame &frame)
{
	const uint64_t now = os_gettime_ns();
	// The middle pixel's luma decides: 180 lies between the painted 40 and 235.
	const bool now_white = frame.data[0][frame.height / 2 * frame.linesize[0] + frame.width / 2] > 180;
	if (now_white && !white) {
		std::lock_guard<std::mutex> lock(mutex);
		flash_times.push_back(now);
	}
	white = now_white;
}

void SyncWatcher::captured(void *param, obs_source_t *, const audio_data *audio, bool)
{
	auto *self = static_cast<SyncWatcher *>(param);
	const auto *samples = reinterpret_cast<const float *>(audio->data[0]);
	for (uint32_t i = 0; samples && i < audio->frames; i++) {
		const uint64_t at = audio->timestamp + uint64_t(i) * 1'000'000'000ull / 48000;
		const bool loud = std::fabs(samples[i]) > 0.1f;
		// The sine passes through zero within a beep, so each loud sample moves the quiet limit
		// 200 ms ahead: a 100 ms beep gives one time, and the next one, a second later, counts
		// again.
		if (loud && at > self->quiet_until) {
			std::lock_guard<std::mutex> lock(self->mutex);
			self->beep_times.push_back(at);
		}
		if (loud)
			self->quiet_until = at + 2 * kBeepNs;
	}
}

std::vector<double> sync_offsets_ms(const std::vector<uint64_t> &flashes, const std::vector<uint64_t> &beeps,
				    uint64_t from_ns, uint64_t to_ns)
{
	std::vector<double> offsets;
	// min_element returns end() for an empty list, which must not be dereferenced below.
	if (beeps.empty())
		return offsets;
	for (uint64_t flash : flashes) {
		if (flash < from_ns || flash >= to_ns)
			continue;
		const auto nearest = std::min_element(beeps.begin(), beeps.end(), [&](uint64_t a, uint64_t b) {
			// The unsigned difference wraps and the cast makes it signed: a beep at 5 against a
			// flash at 8 gives -3.
			return std::llabs(int64_t(a - flash)) < std::llabs(int64_t(b - flash));
		});
		const double offset = double(int64_t(*nearest - flash)) / 1e6;
		if (std::fabs(offset) < 500.0)
			offsets.push_back(offset);
	}
	return offsets;
}

} // namespace duetcast_sender_test
