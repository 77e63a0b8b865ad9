// A picture that flashes and a sound that beeps at the same instant, and a watcher that notes when a
// source presents each flash and each beep: how far apart sound and picture of one instant arrive.
#pragma once

#include "sender-test-support.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace duetcast_sender_test {

inline constexpr const char *kFlashSourceId = "duetcast_test_flash";
inline constexpr const char *kBeepSourceId = "duetcast_test_beep";

// Dark grey 320x240 pictures at 30 fps, white for four pictures once a second (a busy OBS may skip a
// picture, and the flash must still be seen); silence with a 100 ms 1 kHz beep from each flash on,
// on OBS's clock. Call once after libobs started.
void register_sync_sources();

// When a source presents each flash (the OBS clock when OBS takes the white picture up as the
// source's current frame) and each beep (the OBS time the source gave the beep's first sample).
// The accessors may be called from any thread.
class SyncWatcher {
public:
	explicit SyncWatcher(obs_source_t *source);
	~SyncWatcher();
	SyncWatcher(const SyncWatcher &) = delete;
	SyncWatcher &operator=(const SyncWatcher &) = delete;

	std::vector<uint64_t> flashes() const;
	std::vector<uint64_t> beeps() const;

private:
	void on_picture(const obs_source_frame &frame);
	static void captured(void *param, obs_source_t *, const audio_data *audio, bool);

	obs_source_t *source;
	mutable std::mutex mutex;
	std::vector<uint64_t> flash_times;
	std::vector<uint64_t> beep_times;
	uint64_t quiet_until = 0;        // the audio thread's alone
	bool white = false;              // the watch's thread's alone
	duetcast_test::FrameWatch watch; // last: its thread stops before the times above go
};

// Each flash in [from_ns, to_ns) against the beep nearest to it, in ms, sound later positive;
// pairs more than 500 ms apart are no pair.
std::vector<double> sync_offsets_ms(const std::vector<uint64_t> &flashes, const std::vector<uint64_t> &beeps,
				    uint64_t from_ns = 0, uint64_t to_ns = UINT64_MAX);

} // namespace duetcast_sender_test
