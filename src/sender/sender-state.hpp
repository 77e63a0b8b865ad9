// The state of one ObsMediaSender, shared with its private output (whose data pointer it is).
#pragma once

#include "sender/rate-governor.hpp"

#include <obs.h>

#include <QString>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace korvan {

class ObsMediaSender;
class PeerTransport;

struct SenderState {
	ObsMediaSender *owner = nullptr;
	// Set by start before the output starts, cleared by stop after the output is released: the
	// packet callback reads it, and the encoder, without a lock.
	PeerTransport *transport = nullptr;
	obs_output_t *output = nullptr;
	obs_encoder_t *video_encoder = nullptr;
	obs_encoder_t *audio_encoder = nullptr;
	obs_source_t *video_input = nullptr; // strong reference
	obs_source_t *audio_input = nullptr; // strong reference, only while sending sound
	obs_scene_t *scene = nullptr;
	obs_view_t *view = nullptr;
	video_t *view_video = nullptr;
	audio_t *audio_output = nullptr;
	QString video_source;
	QString audio_source;
	QString encoder_id;
	QString active_encoder_id;
	QString quality_profile = QStringLiteral("high");
	// H.264 encoders that failed to start in this process (missing hardware or driver): later
	// starts skip them instead of paying for the attempt on every link.
	std::set<std::string> unstartable_encoders;
	bool send_audio = true;
	// Guards the two sample queues, which always hold the same number of samples.
	std::mutex queue_mutex;
	std::deque<float> left_samples;
	std::deque<float> right_samples;
	uint32_t sample_rate = 48000;
	bool audio_source_activated = false;
	bool capture_installed = false;
	// The video encoder's rate as the path allows; set when the encoders start, on the UI thread.
	std::optional<RateGovernor> rate;
	// When the encoders were last restarted for a key frame (os_gettime_ns), on the UI thread.
	uint64_t last_forced_key_frame_ns = 0;
	// The output is capturing: set and cleared by its callbacks, read by the packet callback on
	// OBS's encoder threads.
	std::atomic<bool> active{false};
};

} // namespace korvan
