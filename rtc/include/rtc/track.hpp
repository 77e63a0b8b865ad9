// One negotiated media section of a peer connection. Frames handed to sendFrame run through the
// media handler chain (head to tail) and leave as SRTP; incoming SRTP is decrypted and runs
// through the chain (tail to head) before it reaches onFrame / onMessage.
#pragma once

#include "channel.hpp"
#include "common.hpp"
#include "description.hpp"
#include "frameinfo.hpp"
#include "mediahandler.hpp"
#include "message.hpp"

#include <atomic>
#include <map>

namespace rtc {

namespace impl {
class TrackLink;
class PeerConnection;
} // namespace impl

class RTC_CPP_EXPORT Track final : public Channel, public std::enable_shared_from_this<Track> {
public:
	// Tracks are created by PeerConnection::addTrack and handed out through onTrack.
	Track(Description::Media description);
	~Track() override;

	string mid() const;
	Description::Direction direction() const;
	Description::Media description() const;
	void setDescription(Description::Media description);

	void close() override;
	bool send(message_variant data) override;
	bool send(const byte *data, size_t size) override;

	void sendFrame(binary data, FrameInfo info);
	void sendFrame(const byte *data, size_t size, FrameInfo info);

	bool isOpen() const override;
	bool isClosed() const override;
	size_t maxMessageSize() const override;

	void onFrame(std::function<void(binary data, FrameInfo frame)> callback);

	bool requestKeyframe();
	bool requestBitrate(unsigned int bitrate);

	void setMediaHandler(shared_ptr<MediaHandler> handler);
	void chainMediaHandler(shared_ptr<MediaHandler> handler);
	shared_ptr<MediaHandler> getMediaHandler();

private:
	friend class impl::PeerConnection;

	// Called by the owning connection on its threads.
	void attach(shared_ptr<impl::TrackLink> link);
	void setRemoteMedia(const Description::Media &remote);
	void open();
	void closed();
	void incoming(message_ptr packet);
	bool sendPacketized(message_vector packets);
	bool transmit(message_ptr packet);
	// A handler's send callback: transmit() while the track lives.
	message_callback transmitter();
	void deliver(message_ptr message);
	std::vector<uint32_t> localSsrcs() const;
	std::vector<uint32_t> remoteSsrcs() const;
	bool hasRemotePayloadType(uint8_t pt) const;

	void resetOwnCallbacks() override;

	mutable std::mutex mMutex;
	Description::Media mDescription;
	std::map<uint8_t, uint8_t> mLocalToRemotePt;
	std::map<uint8_t, uint8_t> mRemoteToLocalPt;
	std::vector<uint32_t> mRemoteSsrcs;
	shared_ptr<MediaHandler> mMediaHandler;
	shared_ptr<impl::TrackLink> mLink;
	std::atomic<bool> mIsOpen{false};
	std::atomic<bool> mIsClosed{false};

	synchronized_callback<binary, FrameInfo> mFrameCallback;
};

} // namespace rtc
