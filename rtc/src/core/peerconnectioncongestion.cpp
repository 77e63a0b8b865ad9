// Transport-wide congestion control of rtc::impl::PeerConnection: every RTP packet sent carries a
// transport-wide sequence number, the receiving side reports arrivals in transport feedback, and
// the sending side turns that feedback into a target bitrate for the application and for the
// pacer, which spreads video out at a multiple of it.
#include "core/peerconnectionimpl.hpp"

#include "media/bytes.hpp"
#include "media/transportsequence.hpp"
#include "sdp/textparse.hpp"

namespace rtc::impl {

namespace {

// Steady time, so setting the system clock cannot disturb the intervals. Estimator, feedback
// recorder and pacer all get their times from here.
int64_t nowMicros()
{
	return std::chrono::duration_cast<std::chrono::microseconds>(
		       std::chrono::steady_clock::now().time_since_epoch())
		.count();
}

// A report between the 2 % steps keeps the application's view fresh while the path is steady.
constexpr auto ReportInterval = std::chrono::seconds(1);
constexpr double ReportStep = 0.02;

// The pacer's timer; GLib's timeouts have millisecond steps.
constexpr unsigned PacerIntervalMs = 5;

} // namespace

// Finds the id a section gives the transport-wide sequence number. Ids outside 1 to 14, the range
// of the one-byte RTP header extension form, are passed over, as are ones that do not parse; the
// search then goes on with the next attribute.
optional<uint8_t> PeerConnection::transportCcId(const Description::Media &media)
{
	for (const auto &attribute : media.attributes()) {
		auto [key, value] = splitAttribute(attribute);
		if (key != "extmap")
			continue;
		value = trim(value);
		// The URI can contain slashes itself, so the id ends at whichever comes first, slash or
		// space: "3/sendonly uri" and "3 uri" both give 3.
		const auto space = value.find(' ');
		if (space == string_view::npos || trim(value.substr(space + 1)) != TransportSequence::Uri)
			continue;
		// "<id>[/<direction>] <uri>"
		const auto idText = value.substr(0, std::min(space, value.find('/')));
		try {
			const auto id = parseNumber<int>(idText, "extension id");
			if (id >= 1 && id <= 14)
				return uint8_t(id);
		} catch (const std::invalid_argument &) {
		}
	}
	return nullopt;
}

// Leaves a section alone that already has the extension, and adds nothing when ids 3 to 14 are all
// taken.
void PeerConnection::offerTransportCc(Description::Media &media)
{
	if (transportCcId(media))
		return;
	// The first id no other extension of the section uses.
	std::vector<bool> used(15, false);
	for (const auto &attribute : media.attributes()) {
		auto [key, value] = splitAttribute(attribute);
		if (key != "extmap")
			continue;
		try {
			const auto id = parseNumber<int>(trim(value).substr(0, trim(value).find_first_of(" /")), "id");
			if (id >= 1 && id <= 14)
				used[size_t(id)] = true;
		} catch (const std::invalid_argument &) {
		}
	}
	// With 3 and 4 in use the result is 5. Ids 1 and 2 are not tried, even when free.
	for (int id = 3; id <= 14; ++id) // 3 is what Chromium offers
		if (!used[size_t(id)]) {
			media.addAttribute("extmap:" + std::to_string(id) + ' ' + TransportSequence::Uri);
			return;
		}
}

// An answer has to use the offerer's ids, so our own entry is replaced: with 3 on our side and 5
// in the offer, the answer says 5. If the offer lacks the extension, the codecs also lose their
// transport-cc feedback, which could not work without sequence numbers.
void PeerConnection::answerTransportCc(Description::Media &answer, const Description::Media &remote)
{
	if (auto own = transportCcId(answer))
		answer.removeAttribute("extmap:" + std::to_string(*own) + ' ' + TransportSequence::Uri);
	if (auto id = transportCcId(remote)) {
		answer.addAttribute("extmap:" + std::to_string(*id) + ' ' + TransportSequence::Uri);
		return;
	}
	for (int pt : answer.payloadTypes())
		answer.rtpMap(pt)->removeFeedback("transport-cc");
}

// The caller holds mMutex. The id is worked out anew from both descriptions, so a renegotiation
// that drops the extension switches stamping and feedback off; 0 stands for off. Sections are
// paired by mid, and the first match sets the id for the whole connection.
void PeerConnection::negotiateTransportCcLocked()
{
	uint8_t id = 0;
	if (mLocalDescription && mCurrentRemoteDescription)
		for (unsigned i = 0; i < mCurrentRemoteDescription->mediaCount() && id == 0; ++i) {
			auto entry = mCurrentRemoteDescription->media(i);
			auto *remote = std::get_if<Description::Media *>(&entry);
			if (!remote || (*remote)->isRemoved())
				continue;
			// Our side must have offered or answered it too, with the same id.
			auto remoteId = transportCcId(**remote);
			for (unsigned k = 0; remoteId && k < mLocalDescription->mediaCount(); ++k) {
				auto local = mLocalDescription->media(k);
				if (auto *media = std::get_if<Description::Media *>(&local);
				    media && (*media)->mid() == (*remote)->mid() && transportCcId(**media) == remoteId)
					id = *remoteId;
			}
		}
	mTransportCcId = id;
}

// Returns the size to send, which is the old one when the extension is off or could not be added.
// The buffer must have room beyond size, up to capacity, for the extension to grow into.
size_t PeerConnection::stampTransportSequence(byte *buffer, size_t size, size_t capacity)
{
	const uint8_t id = mTransportCcId;
	if (id == 0)
		return size;
	std::lock_guard<std::mutex> lock(mCongestionMutex);
	const size_t stamped = TransportSequence::Add(buffer, size, capacity, id, mTransportSequence);
	if (stamped == 0)
		return size;
	// The number advances just for packets that were stamped, so a gap seen by the receiver is not
	// caused by a packet that went out without one.
	mEstimator.onPacketSent(mTransportSequence++, nowMicros(), stamped);
	return stamped;
}

void PeerConnection::noteTransportSequence(const Message &packet)
{
	const uint8_t id = mTransportCcId;
	if (id == 0)
		return;
	if (auto sequence = TransportSequence::Read(packet.data(), packet.size(), id)) {
		std::lock_guard<std::mutex> lock(mCongestionMutex);
		mFeedbackRecorder.onPacket(*sequence, nowMicros(), rtpSsrc(packet.data()));
	}
}

// Runs from a loop timer; returning false after close() ends that timer.
bool PeerConnection::sendTransportFeedback()
{
	{
		// Released again before tracks() is called, which locks the same non-recursive mutex.
		std::lock_guard<std::mutex> lock(mMutex);
		if (mClosed)
			return false;
	}
	// Feedback needs a sender SSRC even if we send no media, hence 1 as the fallback.
	uint32_t senderSsrc = 1;
	for (const auto &track : tracks())
		if (auto local = track->localSsrcs(); !local.empty()) {
			senderSsrc = local.front();
			break;
		}
	std::vector<binary> packets;
	{
		// The packets are taken under the lock and sent after it is released.
		std::lock_guard<std::mutex> lock(mCongestionMutex);
		packets = mFeedbackRecorder.take(senderSsrc);
	}
	for (auto &packet : packets)
		sendMedia(Message(packet.begin(), packet.end(), Message::Control));
	return true;
}

// Works in three stages: estimate under mCongestionMutex, then the pacer under mPacerMutex, then
// the application's callback with neither held, so that the callback may call targetBitrate()
// without deadlock.
void PeerConnection::onTransportFeedback(const RtcpContent &content)
{
	if (content.transportFeedbacks.empty() || mTransportCcId == 0)
		return;
	optional<unsigned int> report, pacing;
	{
		std::lock_guard<std::mutex> lock(mCongestionMutex);
		// A negative round trip means that none has been measured yet.
		if (int64_t rtt = mRttMicroseconds; rtt >= 0)
			mEstimator.setRoundTrip(rtt);
		optional<unsigned int> target;
		for (const auto &feedback : content.transportFeedbacks)
			target = mEstimator.onFeedback(feedback, nowMicros());
		const auto now = std::chrono::steady_clock::now();
		// After a report of 1,000,000, an estimate of 1,010,000 waits until a second has passed,
		// while 1,025,000 is reported at once because it differs by more than 20,000.
		if (target && (!mReportedTarget || now - mReportedAt >= ReportInterval ||
			       std::abs(double(*target) - double(*mReportedTarget)) >= ReportStep * *mReportedTarget)) {
			mReportedTarget = target;
			mReportedAt = now;
			report = target;
		}
		// The pacer follows the estimate at each feedback, even when the change was too small to
		// report.
		pacing = mEstimator.targetBitrate();
	}
	if (pacing) {
		std::lock_guard<std::mutex> lock(mPacerMutex);
		mPacer.setTargetBitrate(pacing, nowMicros());
	}
	if (report)
		targetBitrateCallback(*report);
}

// RTCP skips the pacer so that reports are not delayed behind video. RTP is refused before the
// SRTP keys exist instead of being queued. True for a paced packet does not mean that it has left:
// it may still be waiting in the queue.
bool PeerConnection::sendMedia(const Message &packet, optional<uint8_t> payloadType, Pacer::Kind kind)
{
	if (!isRtpOrRtcp(packet.data(), packet.size()))
		return false;
	if (isRtcp(packet.data(), packet.size()))
		return sendNow(packet.data(), packet.size(), true, nullopt);
	{
		std::lock_guard<std::mutex> lock(mTransportMutex);
		if (!mSrtp || !mIce)
			return false;
	}
	// Held from the check to the sending, so that packets from several threads cannot overtake
	// ones already queued.
	std::lock_guard<std::mutex> lock(mPacerMutex);
	// Without an estimate, and with nothing held from before, a packet leaves as it comes.
	if (!mPacer.active() && mPacer.queuedPackets() == 0)
		return sendNow(packet.data(), packet.size(), false, payloadType);
	// The payload type is written into the copy because the queue keeps the packet without it;
	// sendPacedLocked() therefore passes none.
	binary copy(packet.begin(), packet.end());
	if (payloadType)
		setRtpPayloadType(copy.data(), *payloadType);
	mPacer.enqueue(std::move(copy), kind, nowMicros());
	return sendPacedLocked();
}

// The caller holds mPacerMutex. Sends what is due now and, if packets remain, makes sure that one
// timer is running to send them later.
bool PeerConnection::sendPacedLocked()
{
	bool ok = true;
	// The call stands left of the &&, so the remaining packets are still sent after one has
	// failed.
	for (const auto &packet : mPacer.take(nowMicros()))
		ok = sendNow(packet.data(), packet.size(), false, nullopt) && ok;
	if (mPacer.queuedPackets() == 0 || mPacerTimerRunning)
		return ok;
	IceCall ice;
	{
		std::lock_guard<std::mutex> lock(mTransportMutex);
		ice = iceCallLocked();
	}
	if (!ice)
		return ok;
	mPacerTimerRunning = true;
	// The weak reference keeps the timer from holding the connection alive; once that is gone, the
	// timer ends.
	ice->loop().every(PacerIntervalMs, [weak = weak_from_this()] {
		auto self = weak.lock();
		return self && self->onPacerTimer();
	});
	return ok;
}

bool PeerConnection::onPacerTimer()
{
	std::lock_guard<std::mutex> lock(mPacerMutex);
	if (mState == State::Closed) {
		mPacer.setTargetBitrate(nullopt, nowMicros());
		mPacer.take(nowMicros()); // nowhere to go
	} else {
		sendPacedLocked();
	}
	// Flag and return value change together under mPacerMutex. While this function runs the flag
	// is still set, which keeps sendPacedLocked() from starting a second timer; once cleared, the
	// next queued packet starts a new one.
	mPacerTimerRunning = mPacer.queuedPackets() > 0;
	return mPacerTimerRunning;
}

// Empty until the first estimate has been reported.
optional<unsigned int> PeerConnection::targetBitrate() const
{
	std::lock_guard<std::mutex> lock(mCongestionMutex);
	return mReportedTarget;
}

} // namespace rtc::impl
