/*
 * Builds and tears down a private OBS pipeline: the chosen source, in its own scene and view,
 * feeds a video encoder, captured sound feeds an Opus encoder through a separate audio output, and
 * a private output carries both to the transport. start creates the stages in order and ends in
 * start_encoders, which tries candidates until one starts; a failed stage goes through fail, which
 * reports it and calls stop. stop therefore has to cope with a half-built pipeline. The output and
 * the audio callbacks hold the address of the one SenderState, so they must be detached before it
 * is destroyed.
 */
#include "sender/obs-media-sender.hpp"

#include "log/duetcast-log.hpp"
#include "sender/encoder-selection.hpp"
#include "sender/obs-data-ptr.hpp"
#include "sender/selected-audio.hpp"
#include "sender/sender-state.hpp"

#include <graphics/vec2.h>
#include <obs.h>
#include <util/platform.h>

#include <cstdint>

namespace korvan {
namespace {

// A strong reference to the named source, or null.
obs_source_t *find_source(const QString &name)
{
	return obs_get_source_by_name(name.toUtf8().constData());
}

bool has_output_flag(obs_source_t *source, uint32_t flag)
{
	return source && (obs_source_get_output_flags(source) & flag) != 0;
}

// libobs (29 and 30 alike) gives a running encoder no way to be asked for a key frame, and
// obs_encoder_update does not help: obs_x264 hands new settings to x264_encoder_reconfig, which
// leaves the key frame interval alone. What every encoder does is start with a key frame, and a
// restarted output makes its encoders anew. Stopping ends data capture on a libobs thread; the
// output can start again once that is over.
bool restart_output_for_key_frame(obs_output_t *output)
{
	obs_output_stop(output);
	// Waits at most 400 × 5 ms = 2 s for capture to end. If the output is still active after that,
	// the start is tried all the same and its result tells the caller.
	for (int i = 0; i < 400 && obs_output_active(output); i++)
		os_sleep_ms(5);
	return obs_output_start(output);
}

} // namespace

ObsMediaSender::ObsMediaSender(QObject *parent) : QObject(parent), state(std::make_unique<SenderState>())
{
	state->owner = this;
}

ObsMediaSender::~ObsMediaSender()
{
	// Must run while state still exists, because the output and the audio callbacks were given its
	// address.
	stop();
}

void ObsMediaSender::set_sources(const QString &video_source, const QString &audio_source)
{
	if (state->video_source == video_source && state->audio_source == audio_source)
		return;
	PeerTransport *transport = stop_for_change();
	state->video_source = video_source;
	state->audio_source = audio_source;
	resume_after_change(transport);
}

void ObsMediaSender::set_encoder(const QString &encoder_id)
{
	if (state->encoder_id == encoder_id)
		return;
	PeerTransport *transport = stop_for_change();
	state->encoder_id = encoder_id;
	resume_after_change(transport);
}

void ObsMediaSender::set_quality(const QString &quality_profile)
{
	// The name is reduced to a known key before the comparison, so an unknown name counts as
	// "high" and does not restart a pipeline that already runs at "high".
	const QString key = QString::fromUtf8(quality_profile_for(quality_profile).key);
	if (state->quality_profile == key)
		return;
	PeerTransport *transport = stop_for_change();
	state->quality_profile = key;
	resume_after_change(transport);
}

void ObsMediaSender::set_send_audio(bool send_audio)
{
	if (state->send_audio == send_audio)
		return;
	PeerTransport *transport = stop_for_change();
	state->send_audio = send_audio;
	resume_after_change(transport);
}

PeerTransport *ObsMediaSender::stop_for_change()
{
	// The transport is read before stop, which clears it. Null means nothing was running, and
	// resume_after_change then leaves the sender stopped with the new value stored.
	PeerTransport *transport = state->active && state->transport ? state->transport : nullptr;
	if (transport)
		stop();
	return transport;
}

void ObsMediaSender::resume_after_change(PeerTransport *transport)
{
	// A failure arrives through errorOccurred.
	if (transport)
		start(transport);
}

bool ObsMediaSender::fail(const QString &message)
{
	// Always ends in false, so a failing step can report, release what was built so far and return
	// in one statement.
	emit errorOccurred(message);
	stop();
	return false;
}

bool ObsMediaSender::start(PeerTransport *transport)
{
	if (!transport)
		return false;
	if (state->active)
		return true;
	// An audio source is required only when sound is to be sent.
	if (state->video_source.isEmpty() || (state->send_audio && state->audio_source.isEmpty())) {
		emit errorOccurred(state->send_audio ? QStringLiteral("Wybierz źródło obrazu i źródło dźwięku")
						     : QStringLiteral("Wybierz źródło obrazu"));
		return false;
	}

	// OBS may have stopped the output by itself, which clears active but leaves the pipeline built:
	// release it first, or it would leak and go on rendering.
	if (state->output || state->scene || state->view || state->audio_output || state->video_input)
		stop();

	// Set after the cleanup above, which would clear it, and before the output starts, since
	// output_start refuses to run without a transport.
	state->transport = transport;
	state->video_input = find_source(state->video_source);
	if (state->send_audio)
		state->audio_input = find_source(state->audio_source);
	// The check also fails for a null source, so a name that no longer exists and a source without
	// a picture give the same message. fail releases whichever references were found.
	if (!has_output_flag(state->video_input, OBS_SOURCE_VIDEO))
		return fail(QStringLiteral("Nie znaleziono wybranego źródła obrazu"));
	if (state->send_audio && !has_output_flag(state->audio_input, OBS_SOURCE_AUDIO))
		return fail(QStringLiteral("Nie znaleziono wybranego źródła dźwięku"));

	obs_video_info video = {};
	if (!obs_get_video_info(&video))
		return fail(QStringLiteral("OBS nie udostępnił ustawień obrazu"));

	// The chosen source alone, scaled to fit the output size, centred, at the scene's origin.
	state->scene = obs_scene_create_private("korvan-duetcast-selected-source");
	obs_sceneitem_t *item = state->scene ? obs_scene_add(state->scene, state->video_input) : nullptr;
	if (!item)
		return fail(QStringLiteral("Nie udało się sklonować wybranego źródła obrazu"));
	// The scale is the smaller of the two ratios. A 1280x1024 source in a 1920x1080 box grows by
	// 1080/1024 to 1350x1080, leaving 285 pixels free on the left and on the right.
	obs_sceneitem_set_bounds_type(item, OBS_BOUNDS_SCALE_INNER);
	obs_sceneitem_set_bounds_alignment(item, OBS_ALIGN_CENTER);
	vec2 box;
	vec2_set(&box, float(video.output_width), float(video.output_height));
	obs_sceneitem_set_bounds(item, &box);

	state->view = obs_view_create();
	if (!state->view)
		return fail(QStringLiteral("Nie udało się utworzyć niezależnego widoku Duetcast"));
	obs_view_set_source(state->view, 0, obs_scene_get_source(state->scene));
	// The view renders into a video output of its own, and start_encoders connects the video
	// encoder to that instead of OBS's main picture.
	state->view_video = obs_view_add(state->view);
	if (!state->view_video)
		return fail(QStringLiteral("Nie udało się utworzyć niezależnego obrazu Duetcast"));

	obs_audio_info audio = {};
	if (!obs_get_audio_info(&audio))
		return fail(QStringLiteral("OBS nie udostępnił ustawień dźwięku"));
	state->sample_rate = audio.samples_per_sec;

	// Always two channels, whatever OBS's own layout.
	audio_output_info info = {};
	// Uses OBS's own sample rate, the one at which source capture callbacks deliver their samples,
	// so the queued sound needs no resampling. fill_selected_audio is called with the state as its
	// parameter and supplies the samples.
	info.name = "Korvan Duetcast selected audio";
	info.samples_per_sec = state->sample_rate;
	info.format = AUDIO_FORMAT_FLOAT_PLANAR;
	info.speakers = SPEAKERS_STEREO;
	info.input_callback = fill_selected_audio;
	info.input_param = state.get();
	if (audio_output_open(&state->audio_output, &info) != AUDIO_OUTPUT_SUCCESS) {
		// Left null so that stop does not close an output that never opened.
		state->audio_output = nullptr;
		return fail(QStringLiteral("Nie udało się utworzyć niezależnego dźwięku Duetcast"));
	}

	// Without sound the private audio output still runs and yields silence, which the output drops.
	if (state->send_audio) {
		// Marks the source as in use even when no scene on air shows it. The two flags record what
		// stop has to undo, so that each step is undone once and only if it was done.
		obs_source_inc_active(state->audio_input);
		state->audio_source_activated = true;
		obs_source_add_audio_capture_callback(state->audio_input, capture_selected_audio, state.get());
		state->capture_installed = true;
	}

	return start_encoders(h264_encoder_candidates(state->encoder_id));
}

// Tries each H.264 candidate with a fresh Opus encoder until the private output starts with it.
bool ObsMediaSender::start_encoders(const std::vector<std::string> &candidates)
{
	// The profile is looked up once, so every candidate is tried at the same bitrate.
	const QualityProfile profile = quality_profile_for(state->quality_profile);
	QString last_attempt;
	std::vector<std::string> failed;
	for (const std::string &id : candidates) {
		// An encoder that failed earlier while another one started is passed over without a new
		// attempt.
		if (state->unstartable_encoders.count(id))
			continue;
		state->video_encoder = create_video_encoder(id.c_str(), profile);
		if (!state->video_encoder)
			continue;
		state->audio_encoder = create_opus_encoder();
		// A missing Opus encoder ends the search, because another H.264 candidate would not change
		// that. The audio encoder is null here, so only the video encoder needs releasing before
		// fail.
		if (!state->audio_encoder) {
			obs_encoder_release(state->video_encoder);
			state->video_encoder = nullptr;
			return fail(QStringLiteral("OBS nie udostępnia żadnego działającego kodera Opus"));
		}
		obs_encoder_set_video(state->video_encoder, state->view_video);
		obs_encoder_set_audio(state->audio_encoder, state->audio_output);

		{
			DataPtr settings(obs_data_create());
			// The output takes its state as an integer, which output_create turns back into the
			// pointer. The settings are needed only for that call and go at the end of this block.
			obs_data_set_int(settings.get(), "state_ptr",
					 static_cast<long long>(reinterpret_cast<uintptr_t>(state.get())));
			state->output =
				obs_output_create("korvan_duetcast_output", "Korvan Duetcast", settings.get(), nullptr);
		}
		if (state->output) {
			obs_output_set_video_encoder(state->output, state->video_encoder);
			obs_output_set_audio_encoder(state->output, state->audio_encoder, 0);
			if (obs_output_start(state->output)) {
				state->active_encoder_id = QString::fromStdString(id);
				// Rate control starts afresh at the profile's full bitrate with each successful
				// start; later path estimates move it from there.
				state->rate.emplace(profile.bitrate_kbps);
				KD_LOG(LOG_INFO, "encoder started successfully: %s; quality: %s; bitrate: %d Kbps",
				       id.c_str(), profile.key, profile.bitrate_kbps);
				// Another encoder did start, so those before it failed for themselves, not for
				// the pipeline.
				state->unstartable_encoders.insert(failed.begin(), failed.end());
				return true;
			}
			const char *error = obs_output_get_last_error(state->output);
			last_attempt = QString::fromStdString(id);
			if (error && *error)
				last_attempt += QStringLiteral(": ") + QString::fromUtf8(error);
			KD_LOG(LOG_WARNING, "encoder failed to start: %s", id.c_str());
			// Kept aside until some candidate starts. If A and B fail and C starts, A and B are
			// skipped from then on; if none starts, nothing is remembered and the next start tries
			// them all again.
			failed.push_back(id);
			obs_output_release(state->output);
			state->output = nullptr;
		}
		obs_encoder_release(state->video_encoder);
		obs_encoder_release(state->audio_encoder);
		state->video_encoder = nullptr;
		state->audio_encoder = nullptr;
	}
	// last_attempt stays empty when no candidate got as far as a failed start, and the message
	// then ends without that detail.
	return fail(
		QStringLiteral("OBS nie uruchomił żadnego kodera H.264%1")
			.arg(last_attempt.isEmpty() ? QString() : QStringLiteral(". Ostatnia próba: ") + last_attempt));
}

// Releases in the reverse order of creation; any step may find its object missing.
void ObsMediaSender::stop()
{
	if (state->output) {
		if (obs_output_active(state->output))
			obs_output_stop(state->output);
		obs_output_release(state->output);
		state->output = nullptr;
	}
	if (state->video_encoder) {
		obs_encoder_release(state->video_encoder);
		state->video_encoder = nullptr;
	}
	if (state->audio_encoder) {
		obs_encoder_release(state->audio_encoder);
		state->audio_encoder = nullptr;
	}
	if (state->audio_input) {
		// The callback goes first, so no new samples are queued for a pipeline being taken down.
		// The source reference itself is kept until the end, as both calls here still need it.
		if (state->capture_installed)
			obs_source_remove_audio_capture_callback(state->audio_input, capture_selected_audio,
								 state.get());
		if (state->audio_source_activated)
			obs_source_dec_active(state->audio_input);
	}
	state->capture_installed = false;
	state->audio_source_activated = false;
	// Closed after the audio encoder that reads from it was released, and before the queues that
	// fill_selected_audio serves are cleared.
	if (state->audio_output) {
		audio_output_close(state->audio_output);
		state->audio_output = nullptr;
	}
	if (state->view) {
		// The view leaves rendering first, then drops its hold on the scene, so that the scene can
		// be released next.
		if (state->view_video)
			obs_view_remove(state->view);
		obs_view_set_source(state->view, 0, nullptr);
		obs_view_destroy(state->view);
		state->view = nullptr;
		state->view_video = nullptr;
	}
	if (state->scene) {
		obs_scene_release(state->scene);
		state->scene = nullptr;
	}
	if (state->video_input) {
		obs_source_release(state->video_input);
		state->video_input = nullptr;
	}
	if (state->audio_input) {
		obs_source_release(state->audio_input);
		state->audio_input = nullptr;
	}
	{
		// The sample queues are shared with audio threads, hence the lock. Clearing them keeps old
		// sound out of the next start.
		std::lock_guard<std::mutex> lock(state->queue_mutex);
		state->left_samples.clear();
		state->right_samples.clear();
	}
	// Only the running state is reset. The chosen sources, encoder, quality and sound setting
	// survive, as does the list of unstartable encoders, so a later start works from the same
	// choices.
	state->active = false;
	state->active_encoder_id.clear();
	state->rate.reset();
	state->transport = nullptr;
}

bool ObsMediaSender::force_key_frame()
{
	const uint64_t begun = os_gettime_ns();
	// Zero means no key frame was forced yet. After one at 10.0 s, a request at 10.6 s is dropped
	// and one at 11.0 s is accepted.
	if (!state->active || !state->output ||
	    (state->last_forced_key_frame_ns != 0 && begun - state->last_forced_key_frame_ns < 1000000000ull))
		return false;
	// Stamped before the restart, so the second counts from its beginning and a failed attempt
	// counts too.
	state->last_forced_key_frame_ns = begun;
	if (!restart_output_for_key_frame(state->output))
		return fail(QStringLiteral("OBS nie uruchomił ponownie kodera H.264"));
	KD_LOG(LOG_INFO, "key frame forced: encoders restarted in %.1f ms", double(os_gettime_ns() - begun) / 1e6);
	return true;
}

bool ObsMediaSender::apply_target_bitrate(uint32_t target_bps)
{
	// rate exists only between a successful start and the next stop, so estimates arriving outside
	// that span are ignored.
	if (!state->active || !state->video_encoder || !state->rate)
		return false;
	// The rate controller answers 0 when the encoder should stay at its present rate.
	const int kbps = state->rate->on_target(target_bps, os_gettime_ns());
	if (kbps == 0)
		return false;
	// Only the rate changes; the encoder keeps every other setting.
	DataPtr settings(obs_data_create());
	obs_data_set_int(settings.get(), "bitrate", kbps);
	obs_encoder_update(state->video_encoder, settings.get());
	KD_LOG(LOG_INFO, "video bitrate set to %d Kbps for a path estimate of %u Kbps", kbps, target_bps / 1000);
	return true;
}

int ObsMediaSender::video_bitrate_kbps() const
{
	return state->rate ? state->rate->current_kbps() : 0;
}

bool ObsMediaSender::rate_held_by_path() const
{
	// With a 12000 kb/s profile, a current rate of 8000 gives true and 12000 gives false.
	return state->active && state->rate && state->rate->current_kbps() < state->rate->profile_kbps();
}

bool ObsMediaSender::is_active() const
{
	return state->active;
}

QString ObsMediaSender::active_encoder() const
{
	return state->active_encoder_id;
}

QString ObsMediaSender::quality_label() const
{
	return QString::fromUtf8(quality_profile_for(state->quality_profile).label);
}

bool ObsMediaSender::sends_audio() const
{
	return state->send_audio;
}

} // namespace korvan
