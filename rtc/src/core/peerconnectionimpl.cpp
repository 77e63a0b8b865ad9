/*
 * Negotiates and runs one peer connection: descriptions are exchanged under mMutex, ICE finds a
 * path, DTLS runs over it and yields the SRTP keys, and then the negotiated tracks open. Slots
 * keep tracks and rejected sections in a stable order. The ICE and SRTP pointers are under
 * mTransportMutex, and the DTLS object is used on the ICE loop. Where both mutexes are needed,
 * mMutex is taken first. Application callbacks are called after these locks are released. Closing
 * is final and works backwards through the same layers.
 */
#include "core/peerconnectionimpl.hpp"

#include "core/connectionlink.hpp"
#include "core/testhooks.hpp"
#include "core/threadregistry.hpp"

#include "media/bytes.hpp"
#include "media/rtcpbuilder.hpp"
#include "media/rtcpparser.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace rtc::impl {

namespace {

using Direction = Description::Direction;

bool sends(Direction d)
{
	return d == Direction::SendOnly || d == Direction::SendRecv;
}
bool receives(Direction d)
{
	return d == Direction::RecvOnly || d == Direction::SendRecv;
}

Direction directionOf(bool send, bool recv)
{
	if (send && recv)
		return Direction::SendRecv;
	if (send)
		return Direction::SendOnly;
	if (recv)
		return Direction::RecvOnly;
	return Direction::Inactive;
}

// What we answer for `local` given the offered `remote` section: the directions intersected
// and our codecs renumbered to the offerer's payload types (RFC 8829 5.3.1).
Description::Media answerMedia(const Description::Media &local, const Description::Media &remote)
{
	Description::Media answer = local;
	// We send just where the other side receives, and the reverse: our SendRecv against an offered
	// SendOnly becomes RecvOnly.
	answer.setDirection(directionOf(sends(local.direction()) && receives(remote.direction()),
					receives(local.direction()) && sends(remote.direction())));
	// If our codec has payload type 96 and the offer lists the same codec as 102, the answer uses
	// 102. Codecs the offer does not have are left out.
	std::vector<Description::Media::RtpMap> maps;
	for (int pt : local.payloadTypes()) {
		auto map = *local.rtpMap(pt);
		if (map.format.empty())
			continue;
		if (auto remotePt = remote.findMatchingPayloadType(map)) {
			map.payloadType = *remotePt;
			maps.push_back(std::move(map));
		}
	}
	// All old entries go before the new ones are added, because a new number may equal the old
	// number of another codec.
	for (int pt : local.payloadTypes())
		answer.removeRtpMap(pt);
	for (auto &map : maps)
		answer.addRtpMap(std::move(map));
	// Moving the elements out did not change the size of the vector, so this still tells whether
	// any codec matched. Without one the section is refused.
	if (maps.empty())
		answer.markRemoved();
	return answer;
}

// Hands the last reference to a transport to another thread when we are on the transport's
// own thread, which cannot join itself.
void releaseTransport(shared_ptr<IceTransport> ice)
{
	if (!ice)
		return;
	if (ice->loop().isLoopThread())
		threads::spawn("rtc-release", [ice = std::move(ice)]() mutable { ice.reset(); });
	else
		ice.reset();
}

} // namespace

PeerConnection::PeerConnection(Configuration config)
    : mConfig(std::move(config)), mCertificate(Certificate::forConfiguration(mConfig))
{
}

// The last reference may be dropped by a task on the transport's own loop, so the transport cannot
// simply be destroyed in place.
PeerConnection::~PeerConnection()
{
	releaseTransport(std::move(mIce));
}

PeerConnection::SignalingState PeerConnection::signalingState() const
{
	std::lock_guard<std::mutex> lock(mMutex);
	return mSignalingState;
}

optional<Description> PeerConnection::localDescription() const
{
	std::lock_guard<std::mutex> lock(mMutex);
	return mLocalDescription;
}

optional<Description> PeerConnection::remoteDescription() const
{
	std::lock_guard<std::mutex> lock(mMutex);
	return mRemoteDescription;
}

optional<std::pair<string, string>> PeerConnection::selectedAddresses() const
{
	std::lock_guard<std::mutex> lock(mTransportMutex);
	return mIce ? mIce->selectedAddresses() : nullopt;
}

// Each mutex is held briefly to copy what is needed, and the transport is asked with neither held.
// Without a local description the mid falls back to "0". Lines that do not parse as candidates
// count as no pair.
optional<std::pair<Candidate, Candidate>> PeerConnection::selectedCandidatePair() const
{
	IceCall ice;
	string mid;
	{
		std::lock_guard<std::mutex> lock(mMutex);
		mid = mLocalDescription ? mLocalDescription->bundleMid() : "0";
	}
	{
		std::lock_guard<std::mutex> lock(mTransportMutex);
		ice = iceCallLocked();
	}
	auto lines = ice ? ice->selectedCandidates() : nullopt;
	if (!lines)
		return nullopt;
	try {
		return std::make_pair(Candidate(lines->first, mid), Candidate(lines->second, mid));
	} catch (const std::invalid_argument &) {
		return nullopt;
	}
}

// True while some track has a mid that the last completed negotiation does not know. A changed
// direction or codec of a known track is not noticed here.
bool PeerConnection::negotiationNeeded() const
{
	std::lock_guard<std::mutex> lock(mMutex);
	for (const auto &slot : mSlots)
		if (slot.track && (!mCurrentRemoteDescription || !mCurrentRemoteDescription->hasMid(slot.mid)))
			return true;
	return false;
}

bool PeerConnection::hasMedia() const
{
	std::lock_guard<std::mutex> lock(mMutex);
	return !mSlots.empty();
}

// Returns a copy, so the caller can work with the tracks without holding mMutex.
std::vector<shared_ptr<Track>> PeerConnection::tracks() const
{
	std::lock_guard<std::mutex> lock(mMutex);
	std::vector<shared_ptr<Track>> out;
	for (const auto &slot : mSlots)
		if (slot.track)
			out.push_back(slot.track);
	return out;
}

// Null means either an unknown mid or a slot that was rejected; callers that must tell these apart
// search mSlots themselves. Needs mMutex.
shared_ptr<Track> PeerConnection::findTrackLocked(const string &mid) const
{
	for (const auto &slot : mSlots)
		if (slot.mid == mid)
			return slot.track;
	return nullptr;
}

// The slot's place in mSlots becomes the section's place in later offers, so slots are appended at
// the end. The caller holds mMutex.
shared_ptr<Track> PeerConnection::createTrackLocked(Description::Media description)
{
	auto track = std::make_shared<Track>(std::move(description));
	track->attach(std::make_shared<ConnectionLink>(weak_from_this()));
	mSlots.push_back(Slot{track->mid(), track, nullopt});
	return track;
}

// Adding a mid that already has a track updates and returns that track. A mid whose slot was
// rejected cannot be used again and throws, as does a closed connection.
shared_ptr<Track> PeerConnection::addTrack(Description::Media description)
{
	std::lock_guard<std::mutex> lock(mMutex);
	if (mClosed)
		throw std::logic_error("The peer connection is closed");
	if (auto existing = findTrackLocked(description.mid())) {
		existing->setDescription(std::move(description));
		return existing;
	}
	for (const auto &slot : mSlots)
		if (slot.mid == description.mid())
			throw std::invalid_argument("The mid \"" + slot.mid + "\" is already used");
	return createTrackLocked(std::move(description));
}

// Needs mTransportMutex. Off the loop thread the result shares ownership, so the transport
// survives a concurrent close() during the call. On the loop thread it carries just the raw
// pointer: holding the last reference there would make the thread join itself.
PeerConnection::IceCall PeerConnection::iceCallLocked() const
{
	IceCall call;
	call.ice = mIce.get();
	if (mIce && !mIce->loop().isLoopThread())
		call.owner = mIce;
	return call;
}

// Creates the transport on first use. Callers hold mMutex and this takes mTransportMutex inside
// it; taking them the other way round elsewhere could deadlock.
PeerConnection::IceCall PeerConnection::ensureIceLocked()
{
	std::lock_guard<std::mutex> lock(mTransportMutex);
	if (mIce)
		return iceCallLocked();
	// The connection owns the transport, so strong references in these callbacks would form a
	// cycle and neither would be freed.
	weak_ptr<PeerConnection> weak = weak_from_this();
	IceTransport::Callbacks callbacks;
	callbacks.candidate = [weak](string line) {
		if (auto self = weak.lock())
			self->onLocalCandidate(std::move(line));
	};
	callbacks.gatheringDone = [weak] {
		if (auto self = weak.lock())
			self->onGatheringDone();
	};
	callbacks.stateChange = [weak](IceTransport::State state) {
		if (auto self = weak.lock())
			self->onIceStateChange(state);
	};
	callbacks.recv = [weak](const std::byte *data, size_t size) {
		if (auto self = weak.lock())
			self->onIceData(data, size);
	};
	mIce = std::make_shared<IceTransport>(mConfig, std::move(callbacks));
	return iceCallLocked();
}

// Sections appear in slot order, because their positions must stay the same across renegotiations.
// A rejected slot therefore still yields a section, marked as removed, instead of vanishing. Needs
// mMutex.
Description PeerConnection::buildOfferLocked()
{
	Description desc("", Description::Type::Offer, Description::Role::ActPass);
	for (const auto &slot : mSlots) {
		if (slot.track) {
			auto media = slot.track->description();
			offerTransportCc(media);
			desc.addMedia(std::move(media));
		} else if (slot.rejected) {
			std::visit(
				[&](auto entry) {
					entry.markRemoved();
					desc.addMedia(std::move(entry));
				},
				*slot.rejected);
		}
	}
	return desc;
}

// Answers section by section in the order of the offer, as SDP requires, so every path through the
// loop adds exactly one section. Needs mMutex and a remote description. Tracks the offer
// introduced are also put into newTracks, so that the caller can announce them after unlocking.
Description PeerConnection::buildAnswerLocked(std::vector<shared_ptr<Track>> &newTracks)
{
	const Description &remote = *mRemoteDescription;
	// An offerer that insists on Active makes us Passive; for ActPass or Passive we become Active
	// and start the handshake.
	auto role = remote.role() == Description::Role::Active ? Description::Role::Passive : Description::Role::Active;
	// Keep the role of the first negotiation: DTLS is not restarted.
	if (mDtlsClient)
		role = *mDtlsClient ? Description::Role::Active : Description::Role::Passive;
	Description desc("", Description::Type::Answer, role);
	for (unsigned i = 0; i < remote.mediaCount(); ++i) {
		auto entry = remote.media(i);
		// Data sections are always refused. The slot is remembered once, so that our own later
		// offers keep a section in that place.
		if (auto *app = std::get_if<const Description::Application *>(&entry)) {
			auto rejected = (*app)->reciprocate();
			rejected.markRemoved();
			desc.addMedia(rejected);
			if (!findTrackLocked(rejected.mid()) &&
			    std::none_of(mSlots.begin(), mSlots.end(),
					 [&](const Slot &s) { return s.mid == rejected.mid(); }))
				mSlots.push_back(Slot{rejected.mid(), nullptr, rejected});
			continue;
		}
		const auto &remoteMedia = *std::get<const Description::Media *>(entry);
		auto track = findTrackLocked(remoteMedia.mid());
		// Only the answer refuses the section; a track we may have for this mid is left as it is.
		if (remoteMedia.isRemoved()) {
			auto rejected = remoteMedia.reciprocate();
			rejected.markRemoved();
			desc.addMedia(rejected);
			continue;
		}
		if (!track) {
			// A slot without a track means that this mid was rejected before, so it stays
			// rejected.
			bool known = std::any_of(mSlots.begin(), mSlots.end(),
						 [&](const Slot &s) { return s.mid == remoteMedia.mid(); });
			if (known) {
				auto rejected = remoteMedia.reciprocate();
				rejected.markRemoved();
				desc.addMedia(rejected);
				continue;
			}
			// The new track is derived from the offer itself, so it needs no matching of codecs by
			// answerMedia().
			track = createTrackLocked(remoteMedia.reciprocate());
			newTracks.push_back(track);
			track->setRemoteMedia(remoteMedia);
			auto media = track->description();
			answerTransportCc(media, remoteMedia);
			desc.addMedia(std::move(media));
			continue;
		}
		track->setRemoteMedia(remoteMedia);
		auto media = answerMedia(track->description(), remoteMedia);
		answerTransportCc(media, remoteMedia);
		desc.addMedia(std::move(media));
	}
	return desc;
}

// Settles the type, builds the description and updates the state under mMutex, then runs
// callbacks, track opening and gathering without it. An unspecified type is chosen from the
// signaling state; requests that do not fit that state return without any effect.
void PeerConnection::setLocalDescription(Description::Type type, const LocalDescriptionInit &init)
{
	const auto certificate = mCertificate.get(); // may still be generated; not under the lock
	std::vector<shared_ptr<Track>> newTracks;
	Description description("");
	SignalingState newSignaling;
	IceCall ice;
	bool gather;
	{
		std::lock_guard<std::mutex> lock(mMutex);
		if (mClosed)
			throw std::logic_error("The peer connection is closed");
		if (type == Description::Type::Unspec)
			type = mSignalingState == SignalingState::HaveRemoteOffer ? Description::Type::Answer
										  : Description::Type::Offer;
		// Only a pending own offer can be rolled back. Setting the type to Unspec afterwards marks
		// that no description is to be built or announced.
		if (type == Description::Type::Rollback) {
			if (mSignalingState != SignalingState::HaveLocalOffer)
				return;
			mSignalingState = SignalingState::Stable;
			newSignaling = mSignalingState;
			type = Description::Type::Unspec;
		} else if (type == Description::Type::Offer && mSignalingState == SignalingState::HaveLocalOffer) {
			return; // an own offer is still unanswered
		} else if (type == Description::Type::Offer && mSignalingState == SignalingState::HaveRemoteOffer) {
			// With a remote offer pending, a request for an offer is served by answering, which
			// avoids two offers crossing.
			type = Description::Type::Answer;
		} else if (type != Description::Type::Offer && mSignalingState != SignalingState::HaveRemoteOffer) {
			return; // nothing to answer
		}

		if (type == Description::Type::Unspec) {
			// rolled back
		} else {
			ice = ensureIceLocked();
			// Chosen credentials count just before the first local description, since later ones
			// would no longer match what the peer was told.
			if (!mLocalDescription && init.iceUfrag && init.icePwd)
				ice->setLocalCredentials(*init.iceUfrag, *init.icePwd);
			if (type == Description::Type::Offer) {
				description = buildOfferLocked();
				// Whoever makes the first offer controls ICE. The flag keeps that role through
				// later negotiations, whichever side starts them.
				if (!mIceRoleSet) {
					ice->setControlling(true);
					mIceRoleSet = true;
				}
				mSignalingState = SignalingState::HaveLocalOffer;
			} else {
				description = buildAnswerLocked(newTracks);
				// An answer completes the exchange, so the pending remote description becomes the
				// current one.
				mSignalingState = SignalingState::Stable;
				mCurrentRemoteDescription = mRemoteDescription;
			}
			auto [ufrag, pwd] = ice->localCredentials();
			description.setIceCredentials(ufrag, pwd);
			description.setIceOptions({"trickle"});
			CertificateFingerprint fp;
			fp.value = certificate->fingerprint();
			description.setFingerprint(fp);
			// Candidates found so far are included, so that a renegotiation or a late first
			// description does not lose them.
			description.addCandidates(mLocalCandidates);
			if (mLocalCandidatesEnded)
				description.endCandidates();
			mLocalDescription = description;
			if (type == Description::Type::Answer)
				negotiateTransportCcLocked();
			newSignaling = mSignalingState;
			// The answerer's role is final: unless we are Passive we are the DTLS client. This
			// happens once, and renegotiations keep the session.
			if (type == Description::Type::Answer && !mDtlsClient)
				setupDtlsLocked(description.role() != Description::Role::Passive);
		}
		gather = ice && !mConfig.disableAutoGathering && mGatheringState == GatheringState::New;
	}

	// From here on mMutex is free, so the callbacks may call back into the connection. New tracks
	// are announced before the description and before the tracks are opened below, which gives the
	// application a chance to set their handlers.
	changeSignalingState(newSignaling);
	for (auto &track : newTracks)
		trackCallback(track);
	if (type != Description::Type::Unspec)
		localDescriptionCallback(description);
	if (type == Description::Type::Answer)
		openNegotiatedTracks();
	if (gather)
		gatherLocalCandidates();
}

// Works once per connection; a later call finds the state no longer New and returns, ignoring its
// servers.
void PeerConnection::gatherLocalCandidates(const std::vector<IceServer> &additionalServers)
{
	IceCall ice;
	{
		std::lock_guard<std::mutex> lock(mMutex);
		if (mClosed || mGatheringState != GatheringState::New)
			return;
		ice = ensureIceLocked();
		// Before gathering starts, or the servers would not be asked.
		ice->addServers(additionalServers);
		mGatheringState = GatheringState::InProgress;
	}
	// Reported before gathering starts, so that InProgress cannot arrive after Complete.
	gatheringStateChangeCallback(GatheringState::InProgress);
	ice->gather();
}

// The checks that throw stand before the transport is created and before any member changes, so a
// refused description leaves the connection as it was. The rest applies the description under
// mMutex; callbacks and an automatic answer follow after unlocking.
void PeerConnection::setRemoteDescription(Description description)
{
	IceCall ice;
	SignalingState newSignaling;
	bool isOffer;
	{
		std::lock_guard<std::mutex> lock(mMutex);
		if (mClosed)
			throw std::logic_error("The peer connection is closed");
		// A description without a type is read as the answer to our pending offer, or else as an
		// offer.
		description.hintType(mSignalingState == SignalingState::HaveLocalOffer ? Description::Type::Answer
										       : Description::Type::Offer);
		if (description.type() == Description::Type::Rollback) {
			if (mSignalingState == SignalingState::HaveRemoteOffer) {
				mSignalingState = SignalingState::Stable;
				mRemoteDescription = mCurrentRemoteDescription;
			}
			return;
		}
		if (description.type() == Description::Type::Pranswer)
			throw std::invalid_argument("Provisional answers are not supported");
		if (!description.iceUfrag() || !description.icePwd())
			throw std::invalid_argument("Remote description has no ICE user fragment or password");
		if (!description.fingerprint() && !mConfig.disableFingerprintVerification)
			throw std::invalid_argument("Remote description has no DTLS fingerprint");
		for (unsigned i = 0; i < description.mediaCount(); ++i) {
			auto entry = description.media(i);
			if (auto *media = std::get_if<Description::Media *>(&entry))
				if ((*media)->direction() == Direction::Unknown)
					(*media)->setDirection(Direction::SendRecv); // the SDP default
		}

		isOffer = description.type() == Description::Type::Offer;
		if (isOffer && mSignalingState != SignalingState::Stable)
			throw std::logic_error("Got a remote offer while an own offer is pending");
		if (!isOffer && mSignalingState != SignalingState::HaveLocalOffer)
			throw std::logic_error("Got a remote answer without a pending local offer");

		ice = ensureIceLocked();
		// The peer made the first offer, so it controls ICE and we do not.
		if (isOffer && !mIceRoleSet) {
			ice->setControlling(false);
			mIceRoleSet = true;
		}
		// Set from the first description alone; renegotiations stay on the same ICE session.
		if (!mRemoteCredentialsSet) {
			ice->setRemoteCredentials(*description.iceUfrag(), *description.icePwd());
			mRemoteCredentialsSet = true;
		}
		// Only the bundle section's candidates belong to the one transport.
		for (const auto &candidate : description.candidates())
			if (candidate.mid().empty() || candidate.mid() == description.bundleMid())
				ice->addRemoteCandidate(candidate.candidate());
		if (description.ended())
			ice->remoteGatheringDone();

		mRemoteDescription = description;
		// An answer finishes the exchange: the tracks learn what the peer accepted, and DTLS is
		// set up if this was the first negotiation. An offer is just stored until
		// setLocalDescription() answers it.
		if (!isOffer) {
			mSignalingState = SignalingState::Stable;
			mCurrentRemoteDescription = description;
			for (unsigned i = 0; i < description.mediaCount(); ++i) {
				auto entry = description.media(i);
				if (auto *media = std::get_if<Description::Media *>(&entry))
					if (auto track = findTrackLocked((*media)->mid()))
						track->setRemoteMedia(**media);
			}
			negotiateTransportCcLocked();
			// We offered actpass: the answerer chose.
			if (!mDtlsClient)
				setupDtlsLocked(description.role() == Description::Role::Passive);
		} else {
			mSignalingState = SignalingState::HaveRemoteOffer;
		}
		mSsrcRoutes.clear();
		newSignaling = mSignalingState;
	}
	if (mState == State::New)
		changeState(State::Connecting);
	// Called without mMutex, as are the steps below: openNegotiatedTracks() and
	// setLocalDescription() both lock it themselves.
	changeSignalingState(newSignaling);
	if (!isOffer)
		openNegotiatedTracks();
	else if (!mConfig.disableAutoNegotiation)
		setLocalDescription(Description::Type::Answer, {});
}

// An empty candidate line tells that the peer has no more. Candidates after close() are ignored,
// while one that comes before any remote description throws.
void PeerConnection::addRemoteCandidate(Candidate candidate)
{
	IceCall ice;
	{
		std::lock_guard<std::mutex> lock(mMutex);
		if (mClosed)
			return;
		if (!mRemoteDescription)
			throw std::logic_error("Got a remote candidate without remote description");
		ice = ensureIceLocked();
	}
	if (candidate.candidate().empty())
		ice->remoteGatheringDone();
	else
		ice->addRemoteCandidate(candidate.candidate());
}

// The caller holds mMutex and has set mRemoteDescription. The role is recorded at once, but the
// DTLS object is created by a task on the ICE loop, because mDtls is used there without a lock.
void PeerConnection::setupDtlsLocked(bool client)
{
	mDtlsClient = client;
	auto fp = mRemoteDescription->fingerprint();
	string fingerprint = mConfig.disableFingerprintVerification || !fp ? string() : fp->value;
	IceCall ice;
	{
		std::lock_guard<std::mutex> lock(mTransportMutex);
		ice = iceCallLocked();
	}
	weak_ptr<PeerConnection> weak = weak_from_this();
	// The DTLS transport only ever runs on the loop of `ice`, which outlives that loop.
	IceTransport *rawIce = ice.ice;
	ice->loop().post([weak, client, fingerprint, rawIce] {
		auto self = weak.lock();
		if (!self || self->mDtls)
			return;
		DtlsTransport::Callbacks callbacks;
		PeerConnection *pc = self.get(); // the transport lives inside the connection
		callbacks.send = [rawIce](const std::byte *data, size_t size) { rawIce->send(data, size); };
		callbacks.connected = [pc](SrtpKeys keys) { pc->onDtlsConnected(std::move(keys)); };
		callbacks.failed = [pc](string) { pc->changeState(State::Failed); };
		// The peer closed: its media will not come back on this transport.
		callbacks.closed = [weak] {
			auto self = weak.lock();
			if (!self)
				return;
			// Set before the state changes: from then on onIceStateChange() no longer touches the
			// connection state, so ICE checks that still succeed cannot bring back Connected.
			self->mClosedByPeer = true;
			self->changeState(State::Disconnected);
			for (auto &track : self->tracks())
				track->closed();
		};
		size_t mtu = self->mConfig.mtu.value_or(1200);
		self->mDtls = std::make_unique<DtlsTransport>(self->mCertificate.get(), client, fingerprint, mtu,
							      std::move(callbacks));
		// ICE may have connected before this task ran, and onIceStateChange() then found no DTLS
		// object to start. A server does not start by itself but waits for the client's first
		// message.
		if (self->mIceConnected && client)
			self->mDtls->start();
		// Records that arrived before the object existed are replayed in order, so the handshake
		// need not wait for the peer to repeat them.
		for (auto &record : self->mEarlyDtls)
			self->mDtls->incoming(record.data(), record.size());
		self->mEarlyDtls.clear();
		// DTLS runs over a lossy path and needs regular checks for its handshake timeouts. The
		// timer ends once the connection is gone, close() has dropped the object or DTLS has
		// finished.
		rawIce->loop().every(50, [weak] {
			auto s = weak.lock();
			if (!s || !s->mDtls || s->mDtls->isFinished())
				return false;
			s->mDtls->handleTimeout();
			return true;
		});
	});
}

// The candidate goes into the list for future descriptions and into the current one, and then to
// the application without the lock. Before the first local description there is no bundle mid yet,
// so "0" is used.
void PeerConnection::onLocalCandidate(string line)
{
	Candidate candidate;
	{
		std::lock_guard<std::mutex> lock(mMutex);
		if (mClosed)
			return;
		candidate = Candidate(line, mLocalDescription ? mLocalDescription->bundleMid() : "0");
		mLocalCandidates.push_back(candidate);
		if (mLocalDescription)
			mLocalDescription->addCandidate(candidate);
	}
	localCandidateCallback(candidate);
}

void PeerConnection::onGatheringDone()
{
	{
		std::lock_guard<std::mutex> lock(mMutex);
		if (mClosed)
			return;
		// Remembered apart from the description, so that one built later also says that the
		// candidates are complete.
		mLocalCandidatesEnded = true;
		if (mLocalDescription)
			mLocalDescription->endCandidates();
		mGatheringState = GatheringState::Complete;
	}
	gatheringStateChangeCallback(GatheringState::Complete);
}

void PeerConnection::onIceStateChange(IceTransport::State state)
{
	IceState mapped = IceState::New;
	switch (state) {
	case IceTransport::State::New:
		mapped = IceState::New;
		break;
	case IceTransport::State::Checking:
		mapped = IceState::Checking;
		break;
	case IceTransport::State::Connected:
		mapped = IceState::Connected;
		break;
	case IceTransport::State::Completed:
		mapped = IceState::Completed;
		break;
	case IceTransport::State::Failed:
		mapped = IceState::Failed;
		break;
	case IceTransport::State::Disconnected:
		mapped = IceState::Disconnected;
		break;
	}
	// The exchange returns the old value, so a repeated state is not reported twice.
	if (mIceState.exchange(mapped) != mapped)
		iceStateChangeCallback(mapped);
	// The peer has ended the DTLS session: its ICE agent may still answer checks for a while, but
	// no state of ICE makes this a working link again.
	if (mClosedByPeer)
		return;

	// The first connection starts the handshake if we are the client. A later one restores
	// Connected after a break, but just when SRTP keys exist; until then Connected has to wait for
	// onDtlsConnected().
	if (mapped == IceState::Connected || mapped == IceState::Completed) {
		if (!mIceConnected) {
			mIceConnected = true;
			if (mDtls && mDtls->isClient())
				mDtls->start();
		}
		std::unique_lock<std::mutex> lock(mTransportMutex);
		bool secured = bool(mSrtp);
		lock.unlock();
		if (mState == State::Disconnected && secured)
			changeState(State::Connected);
	} else if (mapped == IceState::Checking) {
		changeState(State::Connecting);
	} else if (mapped == IceState::Failed) {
		changeState(State::Failed);
	} else if (mapped == IceState::Disconnected) {
		changeState(State::Disconnected);
	}
}

// Keys are installed before Connected is reported and tracks open, because sendMedia() and
// openNegotiatedTracks() both refuse to work without mSrtp. If the session cannot be created, the
// lock is already released when the handler changes the state.
void PeerConnection::onDtlsConnected(SrtpKeys keys)
{
	try {
		auto srtp = std::make_shared<SrtpSession>(keys);
		std::lock_guard<std::mutex> lock(mTransportMutex);
		mSrtp = std::move(srtp);
	} catch (const std::exception &) {
		changeState(State::Failed);
		return;
	}
	changeState(State::Connected);
	openNegotiatedTracks();

	// Transport feedback every 50 ms, as Chromium sends it, while the connection lives.
	IceCall ice;
	{
		std::lock_guard<std::mutex> lock(mTransportMutex);
		ice = iceCallLocked();
	}
	if (ice)
		ice->loop().every(50, [weak = weak_from_this()] {
			auto self = weak.lock();
			return self && self->sendTransportFeedback();
		});
}

// Tracks need both the SRTP keys and a completed offer and answer. Either can come last, so this
// is called after each and does nothing until both are there.
void PeerConnection::openNegotiatedTracks()
{
	{
		std::lock_guard<std::mutex> lock(mTransportMutex);
		if (!mSrtp)
			return;
	}
	// Collected under mMutex but opened after it is released. Tracks already open are skipped, and
	// closed ones are not opened again.
	std::vector<shared_ptr<Track>> toOpen;
	{
		std::lock_guard<std::mutex> lock(mMutex);
		if (mClosed || !mCurrentRemoteDescription)
			return;
		for (const auto &slot : mSlots)
			if (slot.track && mCurrentRemoteDescription->hasMid(slot.mid) && !slot.track->isOpen() &&
			    !slot.track->isClosed())
				toOpen.push_back(slot.track);
	}
	for (auto &track : toOpen)
		track->open();
}

// Closed is final and a repeated state is ignored. When another thread changes the state in
// between, the exchange fails and reloads current, so both rules are checked again; each
// successful change is reported by the thread that made it.
void PeerConnection::changeState(State state)
{
	State current = mState.load();
	do {
		if (current == state || current == State::Closed)
			return;
	} while (!mState.compare_exchange_weak(current, state));
	stateChangeCallback(state);
}

void PeerConnection::resetCallbacks()
{
	trackCallback.reset();
	localDescriptionCallback.reset();
	localCandidateCallback.reset();
	stateChangeCallback.reset();
	iceStateChangeCallback.reset();
	gatheringStateChangeCallback.reset();
	signalingStateChangeCallback.reset();
	targetBitrateCallback.reset();
}

// The new state was already stored under mMutex; this only tells the application, so it must be
// called without that lock.
void PeerConnection::changeSignalingState(SignalingState state)
{
	signalingStateChangeCallback(state);
}

// The flag set under mMutex lets just one caller through, and makes other methods refuse or ignore
// new work. Dropping the SRTP session stops outgoing RTP before DTLS says goodbye, and the tracks
// are closed before Closed is reported.
void PeerConnection::close()
{
	shared_ptr<IceTransport> ice;
	std::vector<shared_ptr<Track>> toClose;
	{
		std::lock_guard<std::mutex> lock(mMutex);
		if (mClosed)
			return;
		mClosed = true;
		for (const auto &slot : mSlots)
			if (slot.track)
				toClose.push_back(slot.track);
	}
	{
		std::lock_guard<std::mutex> lock(mTransportMutex);
		ice = mIce;
		mSrtp.reset();
	}
	if (ice) {
		// Say goodbye to the peer (close_notify), then let the transport go.
		ice->loop().post([self = shared_from_this()] {
			if (self->mDtls)
				self->mDtls->close();
			self->mDtls.reset();
		});
		// The member is cleared after the goodbye was posted. The local reference still holds the
		// transport and its loop until the end of this function.
		std::lock_guard<std::mutex> lock(mTransportMutex);
		mIce.reset();
	}
	for (auto &track : toClose)
		track->closed();
	changeState(State::Closed);
	// close() may itself run in a callback on the loop thread, where the last reference must not
	// be dropped directly.
	releaseTransport(std::move(ice));
}

} // namespace rtc::impl
