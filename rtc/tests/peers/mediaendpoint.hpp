// Our side of an interoperability test: a peer connection with an H.264 and an Opus track,
// each with the full handler chain, real encoded media to send and decoders for what arrives.
#pragma once

#include "avmedia.hpp"

#include <rtc/peerconnection.hpp>

#include <atomic>
#include <chrono>
#include <mutex>

namespace peertest {

using namespace std::chrono_literals;

class MediaEndpoint {
public:
	explicit MediaEndpoint(rtc::Configuration config = {});
	~MediaEndpoint();

	// Adds our own sendrecv video ("video", H.264 102) and audio ("audio", Opus 111) sections.
	void addOwnTracks();
	// Takes the tracks a remote offer creates, sending with the payload types it negotiated.
	void acceptRemoteTracks();

	// The local description once every candidate is in it (for peers that do not trickle).
	std::optional<rtc::Description> completeLocalDescription(std::chrono::milliseconds timeout = 10s);
	// Connected, with both tracks open.
	bool waitOpen(std::chrono::milliseconds timeout = 15s);
	// Sends 30 fps video and 50 packets/s audio in real time.
	void sendFor(std::chrono::milliseconds duration);

	int videoFramesDecoded() const;
	int audioFramesDecoded() const;
	int videoFramesReceived() const { return mVideoReceived; }
	int audioFramesReceived() const { return mAudioReceived; }
	int videoWidth() const;

	std::shared_ptr<rtc::PeerConnection> pc;

private:
	void attach(const std::shared_ptr<rtc::Track> &track);

	mutable std::mutex mMutex;
	std::shared_ptr<rtc::Track> mVideo, mAudio;
	Decoder mVideoDecoder = Decoder::h264();
	Decoder mAudioDecoder = Decoder::opus();
	std::atomic<int> mVideoReceived{0}, mAudioReceived{0};
};

} // namespace peertest
