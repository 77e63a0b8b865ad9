/*
 * Forwards the public rtc::PeerConnection to a shared impl::PeerConnection, which holds all the
 * state and does the locking. Setters for callbacks store the function in a slot of the
 * implementation, which calls it when the event happens. The implementation is shared because
 * tasks on the transport's loop may hold it a little longer than the application holds this
 * object. The stream operators at the end print the state enums by table lookup.
 */
#include "rtc/peerconnection.hpp"

#include "core/peerconnectionimpl.hpp"

namespace rtc {

PeerConnection::PeerConnection() : PeerConnection(Configuration()) {}

PeerConnection::PeerConnection(Configuration config) : mImpl(std::make_shared<impl::PeerConnection>(std::move(config)))
{
}

// Callbacks go first, so that the change to Closed made by close() no longer reaches an
// application that is destroying this object. The implementation itself may live on until the task
// that close() posts has run.
PeerConnection::~PeerConnection()
{
	mImpl->resetCallbacks();
	mImpl->close();
}

// Unlike destruction, this leaves the callbacks set, so the application still hears of the change
// to Closed.
void PeerConnection::close()
{
	mImpl->close();
}

// Points into the implementation, not to a copy made for the caller, so it must not be kept beyond
// the life of this object.
const Configuration *PeerConnection::config() const
{
	return &mImpl->config();
}

PeerConnection::State PeerConnection::state() const
{
	return mImpl->state();
}

PeerConnection::IceState PeerConnection::iceState() const
{
	return mImpl->iceState();
}

PeerConnection::GatheringState PeerConnection::gatheringState() const
{
	return mImpl->gatheringState();
}

PeerConnection::SignalingState PeerConnection::signalingState() const
{
	return mImpl->signalingState();
}

bool PeerConnection::negotiationNeeded() const
{
	return mImpl->negotiationNeeded();
}

bool PeerConnection::hasMedia() const
{
	return mImpl->hasMedia();
}

optional<Description> PeerConnection::localDescription() const
{
	return mImpl->localDescription();
}

optional<Description> PeerConnection::remoteDescription() const
{
	return mImpl->remoteDescription();
}

// The pair holds the local address first and the remote one second; there is none until the
// transport has selected a pair.
optional<string> PeerConnection::localAddress() const
{
	auto pair = mImpl->selectedAddresses();
	return pair ? optional<string>(pair->first) : nullopt;
}

optional<string> PeerConnection::remoteAddress() const
{
	auto pair = mImpl->selectedAddresses();
	return pair ? optional<string>(pair->second) : nullopt;
}

// Either pointer may be null if the caller wants just the other side. Without a selected pair the
// result is false and both outputs stay untouched.
bool PeerConnection::getSelectedCandidatePair(Candidate *local, Candidate *remote)
{
	auto pair = mImpl->selectedCandidatePair();
	if (!pair)
		return false;
	if (local)
		*local = std::move(pair->first);
	if (remote)
		*remote = std::move(pair->second);
	return true;
}

// An unspecified type becomes an answer while a remote offer is pending and an offer otherwise. A
// call that does not fit the signaling state returns silently, but a closed connection throws.
void PeerConnection::setLocalDescription(Description::Type type, LocalDescriptionInit init)
{
	mImpl->setLocalDescription(type, init);
}

void PeerConnection::setRemoteDescription(Description description)
{
	mImpl->setRemoteDescription(std::move(description));
}

void PeerConnection::addRemoteCandidate(Candidate candidate)
{
	mImpl->addRemoteCandidate(std::move(candidate));
}

void PeerConnection::gatherLocalCandidates(std::vector<IceServer> additionalIceServers)
{
	mImpl->gatherLocalCandidates(additionalIceServers);
}

shared_ptr<Track> PeerConnection::addTrack(Description::Media description)
{
	return mImpl->addTrack(std::move(description));
}

// Runs for tracks that a remote offer introduced, once our answer is built; tracks made through
// addTrack() are not announced.
void PeerConnection::onTrack(std::function<void(std::shared_ptr<Track>)> callback)
{
	mImpl->trackCallback = std::move(callback);
}

void PeerConnection::onLocalDescription(std::function<void(Description)> callback)
{
	mImpl->localDescriptionCallback = std::move(callback);
}

void PeerConnection::onLocalCandidate(std::function<void(Candidate)> callback)
{
	mImpl->localCandidateCallback = std::move(callback);
}

void PeerConnection::onStateChange(std::function<void(State)> callback)
{
	mImpl->stateChangeCallback = std::move(callback);
}

// Runs on incoming feedback, but not for every small move of the estimate: the first value, a
// change of at least 2 %, or a second since the last report triggers it.
void PeerConnection::onTargetBitrate(std::function<void(unsigned int bitrate)> callback)
{
	mImpl->targetBitrateCallback = std::move(callback);
}

// The value last reported to the callback, which can lag slightly behind the estimate the pacer
// uses.
optional<unsigned int> PeerConnection::targetBitrate() const
{
	return mImpl->targetBitrate();
}

void PeerConnection::onIceStateChange(std::function<void(IceState)> callback)
{
	mImpl->iceStateChangeCallback = std::move(callback);
}

void PeerConnection::onGatheringStateChange(std::function<void(GatheringState)> callback)
{
	mImpl->gatheringStateChangeCallback = std::move(callback);
}

void PeerConnection::onSignalingStateChange(std::function<void(SignalingState)> callback)
{
	mImpl->signalingStateChangeCallback = std::move(callback);
}

void PeerConnection::resetCallbacks()
{
	mImpl->resetCallbacks();
}

size_t PeerConnection::bytesSent()
{
	return mImpl->bytesSent();
}

size_t PeerConnection::bytesReceived()
{
	return mImpl->bytesReceived();
}

optional<std::chrono::milliseconds> PeerConnection::rtt()
{
	return mImpl->rtt();
}

optional<double> PeerConnection::lossFraction() const
{
	return mImpl->lossFraction();
}

namespace {
// The enum value is the index into the table, so each table must list its names in the order of
// the enum. With three names, value 1 prints the second one and value 3 prints "unknown".
template <typename E, size_t N> std::ostream &printEnum(std::ostream &out, E value, const char *const (&names)[N])
{
	auto index = size_t(value);
	return out << (index < N ? names[index] : "unknown");
}
} // namespace

std::ostream &operator<<(std::ostream &out, PeerConnection::State state)
{
	static const char *const names[] = {"new", "connecting", "connected", "disconnected", "failed", "closed"};
	return printEnum(out, state, names);
}

std::ostream &operator<<(std::ostream &out, PeerConnection::IceState state)
{
	// Here "failed" stands before "disconnected", the reverse of the table for State; the two must
	// not be merged or copied from each other.
	static const char *const names[] = {"new",    "checking",     "connected", "completed",
					    "failed", "disconnected", "closed"};
	return printEnum(out, state, names);
}

std::ostream &operator<<(std::ostream &out, PeerConnection::GatheringState state)
{
	static const char *const names[] = {"new", "in-progress", "complete"};
	return printEnum(out, state, names);
}

std::ostream &operator<<(std::ostream &out, PeerConnection::SignalingState state)
{
	static const char *const names[] = {"stable", "have-local-offer", "have-remote-offer", "have-local-pranswer",
					    "have-remote-pranswer"};
	return printEnum(out, state, names);
}

} // namespace rtc
