#include "rtc/track.hpp"

#include "core/tracklink.hpp"
#include "media/bytes.hpp"
#include "media/rtcpbuilder.hpp"

namespace rtc {

Track::Track(Description::Media description) : mDescription(std::move(description)) {}

Track::~Track() = default;

string Track::mid() const
{
	std::lock_guard<std::mutex> lock(mMutex);
	return mDescription.mid();
}

Description::Direction Track::direction() const
{
	std::lock_guard<std::mutex> lock(mMutex);
	return mDescription.direction();
}

Description::Media Track::description() const
{
	std::lock_guard<std::mutex> lock(mMutex);
	return mDescription;
}

void Track::setDescription(Description::Media description)
{
	std::lock_guard<std::mutex> lock(mMutex);
	if (description.mid() != mDescription.mid())
		throw std::logic_error("Changing the mid of a track is not allowed");
	mDescription = std::move(description);
}

void Track::close()
{
	mIsOpen = false;
	if (!mIsClosed.exchange(true))
		triggerClosed();
}

void Track::closed()
{
	close();
}

void Track::open()
{
	if (mIsClosed || mIsOpen.exchange(true))
		return;
	triggerOpen();
}

bool Track::isOpen() const
{
	return mIsOpen;
}

bool Track::isClosed() const
{
	return mIsClosed;
}

size_t Track::maxMessageSize() const
{
	return 65535 - 12 - 28;
}

bool Track::send(message_variant data)
{
	if (auto *b = std::get_if<binary>(&data))
		return send(b->data(), b->size());
	const auto &s = std::get<string>(data);
	return send(reinterpret_cast<const byte *>(s.data()), s.size());
}

bool Track::send(const byte *data, size_t size)
{
	return sendPacketized(message_vector{make_message(data, data + size)});
}

void Track::sendFrame(binary data, FrameInfo info)
{
	sendPacketized(message_vector{make_message(std::move(data), Message::Binary, make_shared<FrameInfo>(info))});
}

void Track::sendFrame(const byte *data, size_t size, FrameInfo info)
{
	sendFrame(binary(data, data + size), std::move(info));
}

bool Track::sendPacketized(message_vector packets)
{
	if (!mIsOpen)
		return false;
	if (auto handler = getMediaHandler())
		handler->outgoingChain(packets, transmitter());
	bool ok = true;
	for (auto &packet : packets)
		ok = transmit(std::move(packet)) && ok;
	return ok;
}

message_callback Track::transmitter()
{
	// Weak: the track owns the handler chain that is handed this callback.
	return [self = weak_from_this()](message_ptr m) {
		if (auto t = self.lock())
			t->transmit(std::move(m));
	};
}

bool Track::transmit(message_ptr packet)
{
	if (!packet || !mIsOpen)
		return false;
	shared_ptr<impl::TrackLink> link;
	optional<uint8_t> remotePt;
	auto kind = impl::Pacer::Kind::Video;
	{
		std::lock_guard<std::mutex> lock(mMutex);
		link = mLink;
		if (mDescription.type() == "audio")
			kind = impl::Pacer::Kind::Audio;
		if (!impl::isRtcp(packet->data(), packet->size()) &&
		    impl::isRtpOrRtcp(packet->data(), packet->size())) {
			uint8_t pt = impl::rtpPayloadType(packet->data());
			auto it = mLocalToRemotePt.find(pt);
			// The peer's number for our codec goes on the wire copy: the handler chain may still
			// hold this packet (NACK history).
			if (it != mLocalToRemotePt.end() && it->second != pt)
				remotePt = it->second;
		}
	}
	return link && link->sendMedia(*packet, remotePt, kind);
}

void Track::incoming(message_ptr packet)
{
	if (!packet || mIsClosed)
		return;
	if (!impl::isRtcp(packet->data(), packet->size())) {
		std::lock_guard<std::mutex> lock(mMutex);
		uint8_t pt = impl::rtpPayloadType(packet->data());
		auto it = mRemoteToLocalPt.find(pt);
		if (it != mRemoteToLocalPt.end() && it->second != pt)
			impl::setRtpPayloadType(packet->data(), it->second);
	} else {
		packet->type = Message::Control;
	}

	message_vector messages{std::move(packet)};
	if (auto handler = getMediaHandler())
		handler->incomingChain(messages, transmitter());
	for (auto &m : messages)
		deliver(std::move(m));
}

void Track::deliver(message_ptr message)
{
	if (!message)
		return;
	if (message->frameInfo) {
		FrameInfo info = *message->frameInfo;
		if (!info.timestampSeconds) {
			std::lock_guard<std::mutex> lock(mMutex);
			int pt = info.payloadType;
			if (mDescription.hasPayloadType(pt) && mDescription.rtpMap(pt)->clockRate > 0)
				info.timestampSeconds = std::chrono::duration<double>(
					double(info.timestamp) / mDescription.rtpMap(pt)->clockRate);
		}
		// Frames go to onFrame when it is set, and to onMessage otherwise.
		if (mFrameCallback) {
			mFrameCallback(binary(std::move(*message)), info);
			return;
		}
	}
	if (message->type == Message::String)
		triggerMessage(string(reinterpret_cast<const char *>(message->data()), message->size()));
	else
		triggerMessage(binary(std::move(*message)));
}

void Track::onFrame(std::function<void(binary data, FrameInfo frame)> callback)
{
	mFrameCallback = std::move(callback);
}

void Track::resetOwnCallbacks()
{
	mFrameCallback.reset();
}

bool Track::requestKeyframe()
{
	if (auto handler = getMediaHandler(); handler && handler->requestKeyframe(transmitter()))
		return true;

	// No handler took it: send a Picture Loss Indication (RFC 4585 6.3.1) for every remote SSRC.
	std::vector<uint32_t> remoteSsrcs;
	uint32_t localSsrc = 1;
	{
		std::lock_guard<std::mutex> lock(mMutex);
		remoteSsrcs = mRemoteSsrcs;
		auto local = mDescription.getSSRCs();
		if (!local.empty())
			localSsrc = local.front();
	}
	bool sent = false;
	for (uint32_t ssrc : remoteSsrcs) {
		auto pli = make_message(impl::RtcpBuilder::PictureLossIndication(localSsrc, ssrc), Message::Control);
		sent = transmit(std::move(pli)) || sent;
	}
	return sent;
}

bool Track::requestBitrate(unsigned int bitrate)
{
	auto handler = getMediaHandler();
	return handler && handler->requestBitrate(bitrate, transmitter());
}

void Track::setMediaHandler(shared_ptr<MediaHandler> handler)
{
	Description::Media desc = description();
	if (handler)
		handler->mediaChain(desc);
	std::lock_guard<std::mutex> lock(mMutex);
	mMediaHandler = std::move(handler);
}

void Track::chainMediaHandler(shared_ptr<MediaHandler> handler)
{
	if (!handler)
		return;
	if (auto current = getMediaHandler()) {
		handler->mediaChain(description());
		current->addToChain(std::move(handler));
	} else {
		setMediaHandler(std::move(handler));
	}
}

shared_ptr<MediaHandler> Track::getMediaHandler()
{
	std::lock_guard<std::mutex> lock(mMutex);
	return mMediaHandler;
}

void Track::attach(shared_ptr<impl::TrackLink> link)
{
	std::lock_guard<std::mutex> lock(mMutex);
	mLink = std::move(link);
}

void Track::setRemoteMedia(const Description::Media &remote)
{
	std::lock_guard<std::mutex> lock(mMutex);
	mLocalToRemotePt.clear();
	mRemoteToLocalPt.clear();
	for (int pt : mDescription.payloadTypes()) {
		const auto *map = mDescription.rtpMap(pt);
		if (map->format.empty())
			continue;
		if (auto remotePt = remote.findMatchingPayloadType(*map)) {
			mLocalToRemotePt[uint8_t(pt)] = uint8_t(*remotePt);
			mRemoteToLocalPt[uint8_t(*remotePt)] = uint8_t(pt);
		}
	}
	mRemoteSsrcs = remote.getSSRCs();
}

std::vector<uint32_t> Track::localSsrcs() const
{
	std::lock_guard<std::mutex> lock(mMutex);
	return mDescription.getSSRCs();
}

std::vector<uint32_t> Track::remoteSsrcs() const
{
	std::lock_guard<std::mutex> lock(mMutex);
	return mRemoteSsrcs;
}

bool Track::hasRemotePayloadType(uint8_t pt) const
{
	std::lock_guard<std::mutex> lock(mMutex);
	return mRemoteToLocalPt.count(pt) > 0 || mDescription.hasPayloadType(pt);
}

} // namespace rtc
