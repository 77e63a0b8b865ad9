// Media routing of rtc::impl::PeerConnection: what arrives on the bundled transport goes to DTLS
// or, decrypted, to the track it belongs to; what tracks send leaves encrypted.
#include "core/peerconnectionimpl.hpp"

#include "core/testhooks.hpp"
#include "media/bytes.hpp"
#include "media/rtcpbuilder.hpp"
#include "media/rtcpparser.hpp"
#include "media/transportsequence.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace rtc::impl {

optional<double> PeerConnection::lossFraction() const
{
	const int fraction = mFractionLost;
	if (fraction < 0)
		return nullopt;
	return fraction / 256.0;
}

optional<std::chrono::milliseconds> PeerConnection::rtt() const
{
	int64_t micros = mRttMicroseconds;
	if (micros < 0)
		return nullopt;
	return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::microseconds(micros));
}

void PeerConnection::onIceData(const std::byte *data, size_t size)
{
	if (size == 0)
		return;
	mBytesReceived += size;
	uint8_t first = u8(data[0]);
	if (first >= 20 && first <= 63) { // DTLS (RFC 7983)
		if (mDtls)
			mDtls->incoming(data, size);
		else if (mEarlyDtls.size() < 16)
			mEarlyDtls.emplace_back(data, data + size);
	} else if (first >= 128 && first <= 191) {
		onMediaPacket(data, size);
	}
}

void PeerConnection::onMediaPacket(const std::byte *data, size_t size)
{
	shared_ptr<SrtpSession> srtp;
	{
		std::lock_guard<std::mutex> lock(mTransportMutex);
		srtp = mSrtp;
	}
	if (!srtp || !isRtpOrRtcp(data, size))
		return;
	bool rtcp = isRtcp(data, size);
	auto packet = make_message(data, data + size, rtcp ? Message::Control : Message::Binary);
	if (!srtp->unprotect(*packet, rtcp))
		return;
	if (rtcp)
		routeRtcp(std::move(packet));
	else if (packet->size() >= 12)
		routeRtp(std::move(packet));
}

void PeerConnection::routeRtp(message_ptr packet)
{
	const uint32_t ssrc = rtpSsrc(packet->data());
	const uint8_t pt = rtpPayloadType(packet->data());
	shared_ptr<Track> target;
	{
		std::lock_guard<std::mutex> lock(mMutex);
		if (auto it = mSsrcRoutes.find(ssrc); it != mSsrcRoutes.end())
			target = it->second.lock();
		if (!target) {
			// The SSRCs the peer announced, then the payload type of a section (RFC 8843 9.2).
			for (const auto &slot : mSlots)
				if (slot.track) {
					auto remote = slot.track->remoteSsrcs();
					if (std::find(remote.begin(), remote.end(), ssrc) != remote.end()) {
						target = slot.track;
						break;
					}
				}
			if (!target)
				for (const auto &slot : mSlots)
					if (slot.track && slot.track->remoteSsrcs().empty() &&
					    slot.track->hasRemotePayloadType(pt)) {
						target = slot.track;
						break;
					}
			if (target)
				mSsrcRoutes[ssrc] = target;
		}
	}
	noteTransportSequence(*packet);
	if (target)
		target->incoming(std::move(packet));
}

void PeerConnection::noteReports(const RtcpContent &content)
{
	if (content.reportBlocks.empty())
		return;
	std::vector<uint32_t> local;
	for (const auto &track : tracks())
		for (uint32_t ssrc : track->localSsrcs())
			local.push_back(ssrc);
	// Arrival time in the report's unit: the middle 32 bits of an NTP timestamp (1/65536 s).
	const auto arrival = uint32_t(RtcpBuilder::NtpTime(std::chrono::system_clock::now()) >> 16);
	optional<int> worst;
	for (const auto &block : content.reportBlocks) {
		if (std::find(local.begin(), local.end(), block.ssrc) == local.end())
			continue;
		worst = std::max<int>(worst.value_or(0), block.fractionLost);
		if (block.lastSenderReport == 0)
			continue;
		const auto rtt = int32_t(arrival - block.lastSenderReport - block.delaySinceLastSenderReport);
		// Both ends round down to 1/65536 s: a loopback round trip can come out a tick below zero.
		// Anything further below is a report that does not fit our clock, and is skipped.
		if (rtt >= -64)
			mRttMicroseconds = std::max<int64_t>(0, int64_t(rtt) * 1000000 / 65536);
	}
	if (worst)
		mFractionLost = *worst;
}

void PeerConnection::routeRtcp(message_ptr packet)
{
	const auto content = RtcpParser::Parse(packet->data(), packet->size());
	noteReports(content);
	onTransportFeedback(content);

	// The tracks whose streams the compound packet names: as senders, in report blocks or as
	// feedback targets.
	std::vector<shared_ptr<Track>> targets;
	auto all = tracks();
	{
		std::lock_guard<std::mutex> lock(mMutex);
		for (const auto &track : all) {
			auto local = track->localSsrcs();
			auto remote = track->remoteSsrcs();
			bool match = false;
			for (uint32_t ssrc : content.ssrcs) {
				auto route = mSsrcRoutes.find(ssrc);
				if (std::find(local.begin(), local.end(), ssrc) != local.end() ||
				    std::find(remote.begin(), remote.end(), ssrc) != remote.end() ||
				    (route != mSsrcRoutes.end() && route->second.lock() == track))
					match = true;
			}
			if (match)
				targets.push_back(track);
		}
	}
	if (targets.empty())
		targets = std::move(all);
	for (size_t i = 0; i < targets.size(); ++i)
		targets[i]->incoming(i + 1 == targets.size() ? packet : make_shared<Message>(*packet));
}

bool PeerConnection::sendNow(const byte *data, size_t size, bool rtcp, optional<uint8_t> payloadType)
{
	shared_ptr<SrtpSession> srtp;
	IceCall ice;
	{
		std::lock_guard<std::mutex> lock(mTransportMutex);
		srtp = mSrtp;
		ice = iceCallLocked();
	}
	if (!srtp || !ice)
		return false;
	if (!rtcp && !testing::keepOutgoingRtp(data, size))
		return true;
	// Packets of the media path fit on the stack; only a larger one costs an allocation.
	std::array<byte, 1500 + TransportSequence::MaxGrowth + SrtpSession::MaxOverhead> local;
	binary large;
	byte *buffer = local.data();
	size_t capacity = local.size();
	if (size + TransportSequence::MaxGrowth + SrtpSession::MaxOverhead > local.size()) {
		large.resize(size + TransportSequence::MaxGrowth + SrtpSession::MaxOverhead);
		buffer = large.data();
		capacity = large.size();
	}
	std::memcpy(buffer, data, size);
	size_t plain = size;
	if (!rtcp) {
		if (payloadType)
			setRtpPayloadType(buffer, *payloadType);
		plain = stampTransportSequence(buffer, plain, capacity - SrtpSession::MaxOverhead);
	}
	const size_t sealed = srtp->protect(buffer, plain, rtcp);
	if (sealed == 0)
		return false;
	mBytesSent += sealed;
	return ice->send(buffer, sealed);
}

} // namespace rtc::impl
