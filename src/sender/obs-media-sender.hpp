// Sends the picture of one chosen OBS video source and the sound of one chosen audio source to the
// peer through a private scene, view, audio output, encoders and output, leaving the user's own
// scenes, program output and stream untouched. Every operation runs on the UI thread.
#pragma once

#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace korvan {

class PeerTransport;
struct SenderState;

class ObsMediaSender : public QObject {
	Q_OBJECT

public:
	explicit ObsMediaSender(QObject *parent = nullptr);
	~ObsMediaSender() override;
	ObsMediaSender(const ObsMediaSender &) = delete;
	ObsMediaSender &operator=(const ObsMediaSender &) = delete;

	// The setters store their value; a changed value restarts a running pipeline with the same
	// transport (a failed restart arrives only through errorOccurred).
	void set_sources(const QString &video_source, const QString &audio_source);
	// Preferred H.264 encoder id; empty for the automatic choice.
	void set_encoder(const QString &encoder_id);
	// "lossless", "high", "medium" or "low"; anything else means "high".
	void set_quality(const QString &quality_profile);
	void set_send_audio(bool send_audio);

	// Builds the pipeline and starts sending into transport (not owned; it must outlive the
	// pipeline). True when running; a failure has been reported through errorOccurred.
	bool start(PeerTransport *transport);
	// Tears the pipeline down; safe at any time.
	void stop();
	// Makes the video encoder send a key frame as soon as it can (the peer lost the picture).
	// libobs offers no direct request, so the encoders restart: a pause of a few hundred
	// milliseconds in both streams, during which this call blocks. Hence at most one a second;
	// a request sooner is dropped (the peer repeats it). False when dropped, when not running, or
	// when the output would not start again (then reported through errorOccurred).
	bool force_key_frame();
	// The path is estimated to carry `target_bps` for everything sent: the running video encoder
	// is switched to a rate that fits (obs_encoder_update; obs_x264, NVENC, QSV and AMF take a new
	// rate without a restart), within the profile's rate and a floor of 300 kb/s, raised at most
	// once a second, lowered at once. Audio keeps its rate. False when not running or unchanged.
	bool apply_target_bitrate(uint32_t target_bps);
	// The video encoder's rate now, in kb/s; 0 when stopped.
	int video_bitrate_kbps() const;
	// True while the path's estimate holds the video encoder under the chosen profile's rate.
	bool rate_held_by_path() const;

	bool is_active() const;
	// The id of the H.264 encoder in use; empty when stopped.
	QString active_encoder() const;
	// The Polish label of the chosen quality profile.
	QString quality_label() const;
	bool sends_audio() const;

signals:
	// A Polish text for the user, emitted synchronously from start.
	void errorOccurred(QString message);

private:
	bool fail(const QString &message);
	bool start_encoders(const std::vector<std::string> &candidates);
	// A changed setting while running: stop, and hand back the transport to start again with.
	PeerTransport *stop_for_change();
	void resume_after_change(PeerTransport *transport);

	std::unique_ptr<SenderState> state;
};

} // namespace korvan
