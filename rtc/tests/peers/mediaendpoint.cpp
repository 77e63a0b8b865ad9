/*
 * Drives one peer connection through a media test: tracks are added or accepted, the description
 * is completed, the connection opens, and encoded frames go out on a real-time clock. Both ways of
 * getting a track end in attach, which installs the handler chain and a callback that feeds the
 * matching decoder. The mutex guards the track pointers and the decoders, which callbacks and the
 * test both use, while the received counters are atomic.
 */
#include "mediaendpoint.hpp"

#include "mediachains.hpp"

#include <algorithm>
#include <cctype>
#include <thread>

namespace peertest {

namespace {

std::string lower(std::string s)
{
	std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
	return s;
}

// The first payload type of `media` carrying `format` (and, for H.264, packetization mode 1).
int payloadTypeFor(const rtc::Description::Media &media, const std::string &format)
{
	for (int pt : media.payloadTypes()) {
		const auto *map = media.rtpMap(pt);
		if (lower(map->format) != format)
			continue;
		bool modeOne = false;
		// One H.264 format can be offered under several payload types that differ in packetization
		// mode, so the format name alone does not decide.
		for (const auto &fmtp : map->fmtps)
			modeOne = modeOne || fmtp.find("packetization-mode=1") != std::string::npos;
		if (format != "h264" || modeOne)
			return pt;
	}
	return -1;
}

} // namespace

MediaEndpoint::MediaEndpoint(rtc::Configuration config) : pc(std::make_shared<rtc::PeerConnection>(config)) {}

MediaEndpoint::~MediaEndpoint()
{
	// The onTrack callback captures this, so callbacks are dropped before the connection closes.
	pc->resetCallbacks();
	pc->close();
}

void MediaEndpoint::addOwnTracks()
{
	rtc::Description::Video video("video", rtc::Description::Direction::SendRecv);
	video.addH264Codec(102);
	// The SSRCs announced here must equal those attach gives to the sending chains.
	video.addSSRC(0x1111, "rtc-video", "rtc-stream", "rtc-video");
	rtc::Description::Audio audio("audio", rtc::Description::Direction::SendRecv);
	audio.addOpusCodec(111);
	audio.addSSRC(0x2222, "rtc-audio", "rtc-stream", "rtc-audio");
	attach(pc->addTrack(video));
	attach(pc->addTrack(audio));
}

void MediaEndpoint::acceptRemoteTracks()
{
	pc->onTrack([this](std::shared_ptr<rtc::Track> track) { attach(track); });
}

void MediaEndpoint::attach(const std::shared_ptr<rtc::Track> &track)
{
	// The payload type is looked up in the track's own description, so a remote offer's numbering
	// is followed instead of 102 and 111.
	auto media = track->description();
	const bool video = media.type() == "video";
	if (video)
		coretest::attachVideoChain(track, 0x1111, uint8_t(payloadTypeFor(media, "h264")));
	else
		coretest::attachAudioChain(track, 0x2222, uint8_t(payloadTypeFor(media, "opus")));
	auto &received = video ? mVideoReceived : mAudioReceived;
	auto &decoder = video ? mVideoDecoder : mAudioDecoder;
	track->onFrame([this, &received, &decoder](rtc::binary data, rtc::FrameInfo) {
		// Counted before decoding, so a gap between received and decoded frames points to the
		// decoder.
		++received;
		std::lock_guard<std::mutex> lock(mMutex);
		decoder.decode(data);
	});
	std::lock_guard<std::mutex> lock(mMutex);
	(video ? mVideo : mAudio) = track;
}

std::optional<rtc::Description> MediaEndpoint::completeLocalDescription(std::chrono::milliseconds timeout)
{
	// Gathering must already have been started by setting a description, or this only runs into
	// the timeout.
	auto deadline = std::chrono::steady_clock::now() + timeout;
	while (pc->gatheringState() != rtc::PeerConnection::GatheringState::Complete) {
		if (std::chrono::steady_clock::now() > deadline)
			return std::nullopt;
		std::this_thread::sleep_for(10ms);
	}
	return pc->localDescription();
}

bool MediaEndpoint::waitOpen(std::chrono::milliseconds timeout)
{
	auto deadline = std::chrono::steady_clock::now() + timeout;
	while (std::chrono::steady_clock::now() < deadline) {
		{
			// Remote tracks arrive through a callback, so either pointer may still be null here.
			// The lock ends before the sleep to let attach in.
			std::lock_guard<std::mutex> lock(mMutex);
			if (pc->state() == rtc::PeerConnection::State::Connected && mVideo && mAudio &&
			    mVideo->isOpen() && mAudio->isOpen())
				return true;
		}
		std::this_thread::sleep_for(10ms);
	}
	return false;
}

void MediaEndpoint::sendFor(std::chrono::milliseconds duration)
{
	// Both tracks must exist by now, which a successful waitOpen ensures.
	std::shared_ptr<rtc::Track> video, audio;
	{
		std::lock_guard<std::mutex> lock(mMutex);
		video = mVideo;
		audio = mAudio;
	}
	auto h264 = Encoder::h264();
	auto opus = Encoder::opus();
	auto start = std::chrono::steady_clock::now();
	// In 3 s there are about 300 ticks, hence some 150 audio packets and 100 pictures. Tick 6
	// sends both, stamped 0.06 s.
	for (int tick = 0; std::chrono::steady_clock::now() - start < duration; ++tick) {
		// one tick per 10 ms: audio every 2nd, video every 3rd (30 fps runs 3.33 ticks a frame; close enough)
		double seconds = tick * 0.01;
		if (tick % 2 == 0)
			if (auto packet = opus.next(); !packet.empty())
				audio->sendFrame(std::move(packet),
						 rtc::FrameInfo(std::chrono::duration<double>(seconds)));
		if (tick % 3 == 0)
			if (auto frame = h264.next(); !frame.empty())
				video->sendFrame(std::move(frame),
						 rtc::FrameInfo(std::chrono::duration<double>(seconds)));
		// Waiting for a point counted from the start keeps encoding time from adding up as drift.
		std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * (tick + 1)));
	}
}

int MediaEndpoint::videoFramesDecoded() const
{
	std::lock_guard<std::mutex> lock(mMutex);
	return mVideoDecoder.decodedFrames();
}

int MediaEndpoint::audioFramesDecoded() const
{
	std::lock_guard<std::mutex> lock(mMutex);
	return mAudioDecoder.decodedFrames();
}

int MediaEndpoint::videoWidth() const
{
	std::lock_guard<std::mutex> lock(mMutex);
	return mVideoDecoder.width();
}

} // namespace peertest
