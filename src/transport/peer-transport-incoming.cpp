// Received media: tracks the peer announces under other media ids, and the delivery of whole
// frames to the installed handlers.
#include "peer-transport-impl.hpp"

#include "log/duetcast-log.hpp"

#include <rtc/h264rtpdepacketizer.hpp>
#include <rtc/rtcpreceivingsession.hpp>
#include <rtc/rtpdepacketizer.hpp>

namespace korvan {
namespace {

// "first remote video frame received (N bytes)", with "on negotiated track" before the size for a
// frame on a track of the offer itself.
void log_first_frame(bool video, bool negotiated, size_t size)
{
	KD_LOG(LOG_INFO, "first remote %s frame received%s (%zu bytes)", video ? "video" : "audio",
	       negotiated ? " on negotiated track" : "", size);
}

} // namespace

void PeerTransport::Impl::attach_incoming_track(const std::shared_ptr<rtc::Track> &track)
{
	const std::string type = track->description().type();
	KD_LOG(LOG_INFO, "incoming WebRTC track: %s", type.c_str());

	Kind kind;
	std::shared_ptr<rtc::MediaHandler> depacketizer;
	if (type == "video") {
		kind = Kind::Video;
		depacketizer = std::make_shared<rtc::H264RtpDepacketizer>(rtc::NalUnit::Separator::StartSequence);
	} else if (type == "audio") {
		kind = Kind::Audio;
		depacketizer = std::make_shared<rtc::AudioRtpDepacketizer<48000>>();
	} else {
		return;
	}

	{
		std::lock_guard<std::mutex> lock(mutex);
		(kind == Kind::Video ? remote_video_track : remote_audio_track) = track;
	}
	// Receive only: nothing is ever sent on a track the peer announced.
	track->setMediaHandler(depacketizer);
	track->chainMediaHandler(std::make_shared<rtc::RtcpReceivingSession>());
	if (kind == Kind::Video) {
		auto feedback = make_video_feedback();
		track->chainMediaHandler(feedback);
		std::lock_guard<std::mutex> lock(mutex);
		remote_video_feedback = feedback;
	}
	const char *name = kind == Kind::Video ? "video" : "audio";
	track->onOpen([name] { KD_LOG(LOG_INFO, "incoming %s track open", name); });
	track->onFrame([this, kind](rtc::binary data, rtc::FrameInfo info) {
		deliver_frame(kind, Path::Incoming, std::move(data), info);
	});
}

void PeerTransport::Impl::deliver_frame(Kind kind, Path path, rtc::binary data, const rtc::FrameInfo &info)
{
	const bool video = kind == Kind::Video;
	const size_t size = data.size();
	bytes_received.fetch_add(size);

	std::atomic<bool> &seen = video ? first_video_frame_seen : first_audio_frame_seen;
	if (!seen.exchange(true))
		log_first_frame(video, path == Path::Negotiated, size);

	FrameHandler handler;
	std::shared_ptr<VideoFeedback> feedback;
	{
		std::lock_guard<std::mutex> lock(mutex);
		handler = video ? on_video_frame : on_audio_frame;
		if (video)
			feedback = path == Path::Incoming ? remote_video_feedback : video_feedback;
	}
	if (!handler)
		return;

	EncodedFrame frame;
	frame.data = std::move(data);
	frame.timestamp = info.timestampSeconds ? info.timestampSeconds->count() : 0.0;
	// This library version carries no key-frame mark on received frames.
	frame.keyframe = false;
	frame.damaged = feedback && feedback->frame_damaged(info.timestamp);
	handler(std::move(frame));
}

} // namespace korvan
