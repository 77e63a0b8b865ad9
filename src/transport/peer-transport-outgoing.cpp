// The two sendrecv tracks of a started transport and the sending of encoded frames.
#include "peer-transport-impl.hpp"

#include "log/duetcast-log.hpp"

#include <rtc/h264rtpdepacketizer.hpp>
#include <rtc/h264rtppacketizer.hpp>
#include <rtc/rtcpnackresponder.hpp>
#include <rtc/rtcpreceivingsession.hpp>
#include <rtc/rtcpsrreporter.hpp>
#include <rtc/rtpdepacketizer.hpp>
#include <rtc/rtppacketizer.hpp>

#include <chrono>
#include <exception>
#include <random>

namespace korvan {

namespace {

constexpr const char *stream_id = "korvan-stream";
constexpr const char *h264_profile = "profile-level-id=42e01f;packetization-mode=1;level-asymmetry-allowed=1";
constexpr const char *opus_profile = "minptime=10;maxaveragebitrate=96000;stereo=1;sprop-stereo=1;useinbandfec=1";
constexpr uint8_t h264_payload_type = 102;
constexpr uint8_t opus_payload_type = 111;
constexpr size_t max_fragment_size = 1220;
constexpr size_t nack_store_size = 512;

} // namespace

uint32_t PeerTransport::Impl::random_ssrc()
{
	std::random_device device;
	std::mt19937 generator(device());
	// An SSRC of 0 is avoided: some peers treat it as unset.
	std::uniform_int_distribution<uint32_t> distribution(1, 4294967295u);
	return distribution(generator);
}

void PeerTransport::Impl::create_outgoing_tracks()
{
	const std::shared_ptr<rtc::PeerConnection> pc = current_connection();
	if (!pc)
		return;

	const uint32_t video_ssrc = random_ssrc();
	rtc::Description::Video video("video", rtc::Description::Direction::SendRecv);
	video.addH264Codec(h264_payload_type, h264_profile);
	video.addSSRC(video_ssrc, "korvan-video", stream_id, "video");
	auto video_config =
		std::make_shared<rtc::RtpPacketizationConfig>(video_ssrc, "korvan-video", h264_payload_type, 90000);
	add_outgoing_track(*pc, Kind::Video, video, video_config,
			   std::make_shared<rtc::H264RtpPacketizer>(rtc::NalUnit::Separator::StartSequence,
								    video_config, max_fragment_size),
			   std::make_shared<rtc::H264RtpDepacketizer>(rtc::NalUnit::Separator::StartSequence));

	const uint32_t audio_ssrc = random_ssrc();
	rtc::Description::Audio audio("audio", rtc::Description::Direction::SendRecv);
	audio.addOpusCodec(opus_payload_type, opus_profile);
	audio.addSSRC(audio_ssrc, "korvan-audio", stream_id, "audio");
	auto audio_config =
		std::make_shared<rtc::RtpPacketizationConfig>(audio_ssrc, "korvan-audio", opus_payload_type, 48000);
	add_outgoing_track(*pc, Kind::Audio, audio, audio_config,
			   std::make_shared<rtc::AudioRtpPacketizer<48000>>(audio_config),
			   std::make_shared<rtc::AudioRtpDepacketizer<48000>>());
}

void PeerTransport::Impl::add_outgoing_track(rtc::PeerConnection &pc, Kind kind,
					     const rtc::Description::Media &description,
					     const std::shared_ptr<rtc::RtpPacketizationConfig> &config,
					     const std::shared_ptr<rtc::MediaHandler> &packetizer,
					     const std::shared_ptr<rtc::MediaHandler> &depacketizer)
{
	std::shared_ptr<rtc::Track> track = pc.addTrack(description);
	{
		std::lock_guard<std::mutex> lock(mutex);
		(kind == Kind::Video ? video_track : audio_track) = track;
	}
	const char *name = kind == Kind::Video ? "video" : "audio";
	track->onOpen([name] { KD_LOG(LOG_INFO, "outgoing %s track open", name); });
	track->onClosed([name] { KD_LOG(LOG_INFO, "outgoing %s track closed", name); });

	// Sending half: packetizer, sender reports, retransmission on request.
	packetizer->addToChain(std::make_shared<rtc::RtcpSrReporter>(config));
	packetizer->addToChain(std::make_shared<rtc::RtcpNackResponder>(nack_store_size));
	track->setMediaHandler(packetizer);
	// Receiving half: the peer's media on the same section, back into whole frames.
	track->chainMediaHandler(depacketizer);
	track->chainMediaHandler(std::make_shared<rtc::RtcpReceivingSession>());
	if (kind == Kind::Video) {
		// At the tail, where it sees our sender reports leave and the peer's packets arrive raw.
		auto feedback = make_video_feedback();
		track->chainMediaHandler(feedback);
		std::lock_guard<std::mutex> lock(mutex);
		video_feedback = feedback;
	}
	track->onFrame([this, kind](rtc::binary data, rtc::FrameInfo info) {
		deliver_frame(kind, Path::Negotiated, std::move(data), info);
	});
}

bool PeerTransport::Impl::send_video_frame(const std::byte *data, size_t size, double timestamp, bool keyframe)
{
	// This key frame answers every request that came before it.
	if (keyframe) {
		std::lock_guard<std::mutex> lock(mutex);
		key_frame_pending = false;
	}
	return send_frame(Kind::Video, data, size, timestamp);
}

std::shared_ptr<VideoFeedback> PeerTransport::Impl::make_video_feedback()
{
	std::shared_ptr<VideoFeedback::Counters> counters;
	{
		std::lock_guard<std::mutex> lock(mutex);
		counters = video_counters;
	}
	return std::make_shared<VideoFeedback>(counters ? counters : std::make_shared<VideoFeedback::Counters>(),
					       [this] { peer_asked_for_key_frame(); });
}

void PeerTransport::Impl::peer_asked_for_key_frame()
{
	KeyFrameRequestHandler handler;
	{
		std::lock_guard<std::mutex> lock(mutex);
		const auto now = std::chrono::steady_clock::now();
		// One forced key frame answers every request before it; a request left unanswered for a
		// second (an encoder that could not give one) is passed on again.
		if (key_frame_pending && now - key_frame_pending_since < std::chrono::seconds(1))
			return;
		key_frame_pending = true;
		key_frame_pending_since = now;
		handler = on_key_frame_request;
	}
	if (!handler)
		return;
	try {
		handler();
	} catch (...) {
		// A library thread: nothing may escape into it.
		KD_LOG(LOG_WARNING, "key frame request handler failed");
	}
}

void PeerTransport::Impl::request_key_frame()
{
	std::shared_ptr<VideoFeedback> feedback[2];
	{
		std::lock_guard<std::mutex> lock(mutex);
		feedback[0] = video_feedback;
		feedback[1] = remote_video_feedback;
	}
	for (const auto &f : feedback)
		if (f)
			f->picture_broken();
}

bool PeerTransport::Impl::send_audio_frame(const std::byte *data, size_t size, double timestamp)
{
	return send_frame(Kind::Audio, data, size, timestamp);
}

bool PeerTransport::Impl::send_frame(Kind kind, const std::byte *data, size_t size, double timestamp)
{
	std::shared_ptr<rtc::Track> track;
	{
		std::lock_guard<std::mutex> lock(mutex);
		track = kind == Kind::Video ? video_track : audio_track;
	}
	// Before the connection is up and after it went down the caller sends regardless.
	if (!track || !track->isOpen() || !data || size == 0)
		return false;

	rtc::FrameInfo info(uint32_t{0});
	info.payloadType = 0;
	info.timestampSeconds = std::chrono::duration<double>(timestamp);
	try {
		track->sendFrame(rtc::binary(data, data + size), info);
	} catch (const std::exception &e) {
		if (kind == Kind::Video)
			KD_LOG(LOG_WARNING, "video frame send failed: %s", e.what());
		else
			KD_LOG(LOG_WARNING, "audio frame send failed: %s", e.what());
		return false;
	}
	// Counted only while the track is still the current one: a stop meanwhile cleared the counters.
	std::lock_guard<std::mutex> lock(mutex);
	if (track == (kind == Kind::Video ? video_track : audio_track))
		bytes_sent.fetch_add(size);
	return true;
}

} // namespace korvan
