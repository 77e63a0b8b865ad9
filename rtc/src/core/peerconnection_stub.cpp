/*
 * Defines rtc::PeerConnection as an inert object that accepts calls and does nothing: no
 * transport, no negotiation, no events. Getters report the initial states and empty results, and
 * setters drop their arguments. It defines the same symbols as the working implementation, so a
 * program can link just one of the two.
 */
#include "rtc/peerconnection.hpp"

namespace rtc {
namespace impl {
// An empty class is enough to complete the type, as nothing here creates or uses an implementation
// object.
class PeerConnection {};
} // namespace impl
PeerConnection::PeerConnection() : PeerConnection(Configuration()) {}
PeerConnection::PeerConnection(Configuration) {}
PeerConnection::~PeerConnection() = default;
void PeerConnection::close() {}
// Gives null here, whereas the working implementation returns a valid pointer, so code that may
// run with either has to check.
const Configuration *PeerConnection::config() const
{
	return nullptr;
}
PeerConnection::State PeerConnection::state() const
{
	return State::New;
}
PeerConnection::IceState PeerConnection::iceState() const
{
	return IceState::New;
}
PeerConnection::GatheringState PeerConnection::gatheringState() const
{
	return GatheringState::New;
}
PeerConnection::SignalingState PeerConnection::signalingState() const
{
	return SignalingState::Stable;
}
bool PeerConnection::negotiationNeeded() const
{
	return false;
}
bool PeerConnection::hasMedia() const
{
	return false;
}
optional<Description> PeerConnection::localDescription() const
{
	return nullopt;
}
optional<Description> PeerConnection::remoteDescription() const
{
	return nullopt;
}
optional<string> PeerConnection::localAddress() const
{
	return nullopt;
}
optional<string> PeerConnection::remoteAddress() const
{
	return nullopt;
}
// The output candidates are left untouched, as in the working version when no pair is selected.
bool PeerConnection::getSelectedCandidatePair(Candidate *, Candidate *)
{
	return false;
}
// Nothing is validated, so these calls do not throw where the working version rejects a bad
// description or an early candidate.
void PeerConnection::setLocalDescription(Description::Type, LocalDescriptionInit) {}
void PeerConnection::setRemoteDescription(Description) {}
void PeerConnection::addRemoteCandidate(Candidate) {}
void PeerConnection::gatherLocalCandidates(std::vector<IceServer>) {}
// Returns a real track, so callers can dereference the result, but it is not attached to a link or
// remembered here.
shared_ptr<Track> PeerConnection::addTrack(Description::Media description)
{
	return std::make_shared<Track>(std::move(description));
}
// The callbacks are discarded at once; anything they captured is released and none of them runs.
void PeerConnection::onTrack(std::function<void(std::shared_ptr<Track>)>) {}
void PeerConnection::onLocalDescription(std::function<void(Description)>) {}
void PeerConnection::onLocalCandidate(std::function<void(Candidate)>) {}
void PeerConnection::onStateChange(std::function<void(State)>) {}
void PeerConnection::onIceStateChange(std::function<void(IceState)>) {}
void PeerConnection::onGatheringStateChange(std::function<void(GatheringState)>) {}
void PeerConnection::onSignalingStateChange(std::function<void(SignalingState)>) {}
void PeerConnection::resetCallbacks() {}
size_t PeerConnection::bytesSent()
{
	return 0;
}
size_t PeerConnection::bytesReceived()
{
	return 0;
}
optional<std::chrono::milliseconds> PeerConnection::rtt()
{
	return nullopt;
}
// Prints nothing, so streamed states leave a gap in the text.
std::ostream &operator<<(std::ostream &out, PeerConnection::State)
{
	return out;
}
std::ostream &operator<<(std::ostream &out, PeerConnection::IceState)
{
	return out;
}
std::ostream &operator<<(std::ostream &out, PeerConnection::GatheringState)
{
	return out;
}
std::ostream &operator<<(std::ostream &out, PeerConnection::SignalingState)
{
	return out;
}
} // namespace rtc
