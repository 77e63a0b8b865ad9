// A WebRTC peer connection (JSEP, RFC 8829) carrying bundled RTP media tracks over ICE and
// DTLS-SRTP. Every method may be called from any thread, including from inside a callback.
#pragma once

#include "candidate.hpp"
#include "common.hpp"
#include "configuration.hpp"
#include "description.hpp"
#include "track.hpp"

#include <chrono>
#include <ostream>

// This library's addition to libdatachannel's API: the bitrate estimate of transport-wide
// congestion control (PeerConnection::onTargetBitrate). Code that may also build against
// libdatachannel tests for it.
#define RTC_HAS_TARGET_BITRATE 1
// Also this library's: the loss the peer reports about what this connection sends
// (PeerConnection::lossFraction).
#define RTC_HAS_LOSS_FRACTION 1

namespace rtc {

namespace impl {
class PeerConnection;
}

struct RTC_CPP_EXPORT LocalDescriptionInit {
	optional<string> iceUfrag;
	optional<string> icePwd;
};

class RTC_CPP_EXPORT PeerConnection final {
public:
	enum class State : int { New = 0, Connecting = 1, Connected = 2, Disconnected = 3, Failed = 4, Closed = 5 };
	enum class IceState : int {
		New = 0,
		Checking = 1,
		Connected = 2,
		Completed = 3,
		Failed = 4,
		Disconnected = 5,
		Closed = 6
	};
	enum class GatheringState : int { New = 0, InProgress = 1, Complete = 2 };
	enum class SignalingState : int {
		Stable = 0,
		HaveLocalOffer = 1,
		HaveRemoteOffer = 2,
		HaveLocalPranswer = 3,
		HaveRemotePranswer = 4,
	};

	PeerConnection();
	PeerConnection(Configuration config);
	~PeerConnection();

	PeerConnection(const PeerConnection &) = delete;
	PeerConnection &operator=(const PeerConnection &) = delete;

	void close();

	const Configuration *config() const;
	State state() const;
	IceState iceState() const;
	GatheringState gatheringState() const;
	SignalingState signalingState() const;
	bool negotiationNeeded() const;
	bool hasMedia() const;
	// The local description includes the candidates gathered so far.
	optional<Description> localDescription() const;
	optional<Description> remoteDescription() const;
	optional<string> localAddress() const;
	optional<string> remoteAddress() const;
	bool getSelectedCandidatePair(Candidate *local, Candidate *remote);

	void setLocalDescription(Description::Type type = Description::Type::Unspec, LocalDescriptionInit init = {});
	void setRemoteDescription(Description description);
	void addRemoteCandidate(Candidate candidate);
	void gatherLocalCandidates(std::vector<IceServer> additionalIceServers = {});

	shared_ptr<Track> addTrack(Description::Media description);

	void onTrack(std::function<void(std::shared_ptr<Track> track)> callback);
	void onLocalDescription(std::function<void(Description description)> callback);
	void onLocalCandidate(std::function<void(Candidate candidate)> callback);
	void onStateChange(std::function<void(State state)> callback);
	void onIceStateChange(std::function<void(IceState state)> callback);
	void onGatheringStateChange(std::function<void(GatheringState state)> callback);
	void onSignalingStateChange(std::function<void(SignalingState state)> callback);

	// Transport-wide congestion control: when both sides negotiated "transport-cc" (this library
	// offers it, and accepts it when offered), the bitrate in bit/s the path is estimated to carry
	// for everything this connection sends, from the peer's transport feedback. Called on a
	// library thread when the estimate moves by 2 % or more, and at least once a second while
	// feedback comes. The application keeps its sending at or below it.
	void onTargetBitrate(std::function<void(unsigned int bitrate)> callback);
	// The last estimate; nullopt before the first, or without "transport-cc".
	optional<unsigned int> targetBitrate() const;

	// After it returns no callback of this connection starts, and none is still running except
	// the one that called it.
	void resetCallbacks();

	size_t bytesSent();
	size_t bytesReceived();
	optional<std::chrono::milliseconds> rtt();
	// The fraction of this connection's packets the peer's last receiver report gave as lost (the
	// worst of our streams), 0 to 1; nullopt before the first report.
	optional<double> lossFraction() const;

private:
	shared_ptr<impl::PeerConnection> mImpl;
};

RTC_CPP_EXPORT std::ostream &operator<<(std::ostream &out, PeerConnection::State state);
RTC_CPP_EXPORT std::ostream &operator<<(std::ostream &out, PeerConnection::IceState state);
RTC_CPP_EXPORT std::ostream &operator<<(std::ostream &out, PeerConnection::GatheringState state);
RTC_CPP_EXPORT std::ostream &operator<<(std::ostream &out, PeerConnection::SignalingState state);

} // namespace rtc
