// The working part of rtc::PeerConnection: JSEP signalling state, the bundled ICE / DTLS /
// SRTP transport and the routing of media packets to and from its tracks.
#pragma once

#include "core/tracklink.hpp"
#include "dtls/certificate.hpp"
#include "dtls/dtlstransport.hpp"
#include "ice/icetransport.hpp"
#include "media/bandwidthestimator.hpp"
#include "media/pacer.hpp"
#include "media/rtcpparser.hpp"
#include "media/transportfeedbackrecorder.hpp"
#include "srtp/srtpsession.hpp"

#include "rtc/peerconnection.hpp"
#include "rtc/utils.hpp"

#include <atomic>
#include <map>
#include <mutex>

namespace rtc::impl {

class PeerConnection final : public std::enable_shared_from_this<PeerConnection> {
public:
	using State = rtc::PeerConnection::State;
	using IceState = rtc::PeerConnection::IceState;
	using GatheringState = rtc::PeerConnection::GatheringState;
	using SignalingState = rtc::PeerConnection::SignalingState;

	explicit PeerConnection(Configuration config);
	~PeerConnection();

	void close();

	const Configuration &config() const { return mConfig; }
	State state() const { return mState; }
	IceState iceState() const { return mIceState; }
	GatheringState gatheringState() const { return mGatheringState; }
	SignalingState signalingState() const;
	optional<Description> localDescription() const;
	optional<Description> remoteDescription() const;
	optional<std::pair<string, string>> selectedAddresses() const;
	optional<std::pair<Candidate, Candidate>> selectedCandidatePair() const;
	bool negotiationNeeded() const;
	bool hasMedia() const;

	void setLocalDescription(Description::Type type, const LocalDescriptionInit &init);
	void setRemoteDescription(Description description);
	void addRemoteCandidate(Candidate candidate);
	void gatherLocalCandidates(const std::vector<IceServer> &additionalServers = {});
	shared_ptr<Track> addTrack(Description::Media description);

	// Encrypts and sends a copy of one RTP or RTCP packet of a track, with `payloadType` (when
	// set) in place of the packet's own; any thread. RTCP leaves at once; RTP goes through the
	// pacer, which holds video while the path's estimate says it would leave in a burst.
	bool sendMedia(const Message &packet, optional<uint8_t> payloadType = nullopt,
		       Pacer::Kind kind = Pacer::Kind::Video);

	size_t bytesSent() const { return mBytesSent; }
	size_t bytesReceived() const { return mBytesReceived; }
	optional<std::chrono::milliseconds> rtt() const;
	optional<double> lossFraction() const;
	optional<unsigned int> targetBitrate() const;

	void resetCallbacks();

	synchronized_callback<shared_ptr<Track>> trackCallback;
	synchronized_callback<Description> localDescriptionCallback;
	synchronized_callback<Candidate> localCandidateCallback;
	synchronized_callback<State> stateChangeCallback;
	synchronized_callback<IceState> iceStateChangeCallback;
	synchronized_callback<GatheringState> gatheringStateChangeCallback;
	synchronized_callback<SignalingState> signalingStateChangeCallback;
	synchronized_callback<unsigned int> targetBitrateCallback;

private:
	// A negotiated m-line: a track, or a section we rejected (kept so that later offers keep
	// the order and number of m-lines).
	struct Slot {
		string mid;
		shared_ptr<Track> track;
		optional<variant<Description::Media, Description::Application>> rejected;
	};

	// The ICE transport for the length of one call. On the transport's own loop thread it does
	// not own it: the transport's destructor joins that thread, so it outlives the call anyway,
	// and a last reference dropped there would destroy the transport on the one thread that
	// cannot join itself, with its loop still running.
	struct IceCall {
		shared_ptr<IceTransport> owner; // empty on the transport's own loop thread
		IceTransport *ice = nullptr;
		IceTransport *operator->() const { return ice; }
		explicit operator bool() const { return ice != nullptr; }
	};
	IceCall iceCallLocked() const; // mTransportMutex held
	IceCall ensureIceLocked();
	Description buildOfferLocked();
	Description buildAnswerLocked(std::vector<shared_ptr<Track>> &newTracks);
	shared_ptr<Track> createTrackLocked(Description::Media description);
	shared_ptr<Track> findTrackLocked(const string &mid) const;
	// Creates the DTLS transport once the remote description has chosen the roles.
	void setupDtlsLocked(bool client);

	// Transport events, on the ICE thread.
	void onLocalCandidate(string line);
	void onGatheringDone();
	void onIceStateChange(IceTransport::State state);
	void onIceData(const std::byte *data, size_t size);
	void onDtlsConnected(SrtpKeys keys);
	void onMediaPacket(const std::byte *data, size_t size);
	void routeRtp(message_ptr packet);
	void routeRtcp(message_ptr packet);
	// Round-trip time and loss from the report blocks about our streams (RFC 3550 6.4.1).
	void noteReports(const RtcpContent &content);

	// Transport-wide congestion control (peerconnectioncongestion.cpp).
	// The id a section gives the transport-wide sequence number extension, if any.
	static optional<uint8_t> transportCcId(const Description::Media &media);
	// Adds the extension to a section we offer, under an id the section leaves free.
	static void offerTransportCc(Description::Media &media);
	// Our answer carries the extension with the offerer's id, or neither it nor the feedback type.
	static void answerTransportCc(Description::Media &answer, const Description::Media &remote);
	// Takes the extension id both descriptions agree on; mMutex held.
	void negotiateTransportCcLocked();
	// Adds the transport-wide sequence number to an outgoing RTP packet in `buffer` and notes it
	// as sent; returns the new size (the old one when not negotiated or no room).
	size_t stampTransportSequence(byte *buffer, size_t size, size_t capacity);
	// Notes the arrival of an incoming RTP packet that carries a transport-wide sequence number.
	void noteTransportSequence(const Message &packet);
	void onTransportFeedback(const RtcpContent &content);
	// Sends the feedback for what arrived since the last call; false once the connection is
	// closed. Runs on the ICE thread every few tens of milliseconds.
	bool sendTransportFeedback();

	// Encrypts and sends one packet now; any thread.
	bool sendNow(const byte *data, size_t size, bool rtcp, optional<uint8_t> payloadType);
	// Sends what the pacer lets go now, and keeps its timer running while it holds packets;
	// mPacerMutex held. False when a packet could not be sent.
	bool sendPacedLocked();
	// The pacer's timer on the ICE thread; false stops it.
	bool onPacerTimer();

	void changeState(State state);
	void changeSignalingState(SignalingState state);
	void openNegotiatedTracks();
	std::vector<shared_ptr<Track>> tracks() const;

	const Configuration mConfig;
	const Certificate::Future mCertificate;

	mutable std::mutex mMutex;
	SignalingState mSignalingState = SignalingState::Stable;
	optional<Description> mLocalDescription;
	optional<Description> mRemoteDescription;
	optional<Description> mCurrentRemoteDescription; // the last one fully negotiated
	std::vector<Candidate> mLocalCandidates;
	bool mLocalCandidatesEnded = false;
	bool mIceRoleSet = false;
	bool mRemoteCredentialsSet = false;
	optional<bool> mDtlsClient; // our DTLS role, fixed by the first negotiation
	bool mClosed = false;
	std::vector<Slot> mSlots;
	std::map<uint32_t, weak_ptr<Track>> mSsrcRoutes; // learned remote SSRC -> track

	// What the send path needs, behind its own lock so that media does not wait on signalling.
	mutable std::mutex mTransportMutex;
	shared_ptr<IceTransport> mIce;
	shared_ptr<SrtpSession> mSrtp;

	// Touched only on the ICE thread.
	unique_ptr<DtlsTransport> mDtls;
	bool mIceConnected = false;
	std::vector<binary> mEarlyDtls; // records that came before the DTLS transport existed

	std::atomic<State> mState{State::New};
	std::atomic<bool> mClosedByPeer{false}; // close_notify received: ICE cannot bring it back
	std::atomic<IceState> mIceState{IceState::New};
	std::atomic<GatheringState> mGatheringState{GatheringState::New};
	std::atomic<size_t> mBytesSent{0}, mBytesReceived{0};
	std::atomic<int64_t> mRttMicroseconds{-1}; // none measured yet
	std::atomic<int> mFractionLost{-1};        // in 1/256, the worst of our streams; none yet

	// Transport-wide congestion control; the id 0 while not negotiated.
	std::atomic<uint8_t> mTransportCcId{0};
	mutable std::mutex mCongestionMutex;
	uint16_t mTransportSequence = 0;
	BandwidthEstimator mEstimator;
	TransportFeedbackRecorder mFeedbackRecorder;
	optional<unsigned int> mReportedTarget;
	std::chrono::steady_clock::time_point mReportedAt;

	// Sending RTP: taken before mTransportMutex and mCongestionMutex, and held while packets go
	// out so that the caller's packets and the timer's leave in the pacer's order.
	std::mutex mPacerMutex;
	Pacer mPacer;
	bool mPacerTimerRunning = false;
};

} // namespace rtc::impl
