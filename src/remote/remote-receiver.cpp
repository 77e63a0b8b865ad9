/*
 * Routes received frames to the one registered decoder and drops them while there is none. One
 * mutex covers registration, each decode and the statistics, so once unregistering returns, no
 * decode started here is still using that decoder. The pointer does not own the decoder, which
 * must be unregistered before it is destroyed.
 */
#include "remote/remote-receiver.hpp"
#include "remote/remote-decoder.hpp"

#include <mutex>
#include <utility>

namespace {

// Taken before any decoder's own mutex; serialises every decode in the module.
std::mutex receiver_mutex;
RemoteDecoder *active_decoder = nullptr;
RemoteDecoderCounters counters;

void reset_counters()
{
	counters.video_frames = 0;
	counters.audio_frames = 0;
	counters.video_errors = 0;
	counters.audio_errors = 0;
	counters.video_held = 0;
	counters.audio_lost = 0;
	counters.audio_recovered = 0;
	counters.audio_concealed = 0;
}

} // namespace

RemoteDecoderCounters &remote_decoder_counters()
{
	// No lock here: decoders call this during a decode, with receiver_mutex already held, and
	// locking it again would deadlock.
	return counters;
}

void register_active_decoder(RemoteDecoder *decoder)
{
	std::lock_guard<std::mutex> lock(receiver_mutex);
	active_decoder = decoder;
	reset_counters();
}

void unregister_active_decoder(RemoteDecoder *decoder)
{
	std::lock_guard<std::mutex> lock(receiver_mutex);
	// An older instance going away leaves the newest one receiving.
	if (active_decoder == decoder)
		active_decoder = nullptr;
}

void on_remote_video_frame(korvan::EncodedFrame frame)
{
	// The locking is left to the function called, as the mutex is not recursive.
	decode_remote_video_frame(std::move(frame));
}

bool decode_remote_video_frame(korvan::EncodedFrame frame)
{
	std::lock_guard<std::mutex> lock(receiver_mutex);
	return active_decoder && active_decoder->decode_video(std::move(frame));
}

void on_remote_audio_frame(korvan::EncodedFrame frame)
{
	std::lock_guard<std::mutex> lock(receiver_mutex);
	if (active_decoder)
		active_decoder->decode_audio(std::move(frame));
}

RemoteDecoderStats remote_decoder_stats()
{
	// Waits for a decode in progress, so its counts are not read half updated.
	std::lock_guard<std::mutex> lock(receiver_mutex);
	RemoteDecoderStats stats;
	stats.video_frames = counters.video_frames;
	stats.audio_frames = counters.audio_frames;
	stats.video_errors = counters.video_errors;
	stats.audio_errors = counters.audio_errors;
	stats.video_held = counters.video_held;
	stats.audio_lost = counters.audio_lost;
	stats.audio_recovered = counters.audio_recovered;
	stats.audio_concealed = counters.audio_concealed;
	stats.has_active_decoder = active_decoder != nullptr;
	return stats;
}
