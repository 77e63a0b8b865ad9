// The link a track uses to send: it holds the connection weakly, so that tracks kept by the
// application do not keep a closed connection alive.
#pragma once

#include "core/peerconnectionimpl.hpp"
#include "core/tracklink.hpp"

namespace rtc::impl {

class ConnectionLink final : public TrackLink {
public:
	explicit ConnectionLink(weak_ptr<PeerConnection> connection) : mConnection(std::move(connection)) {}

	bool sendMedia(const Message &packet, optional<uint8_t> payloadType, Pacer::Kind kind) override
	{
		auto connection = mConnection.lock();
		return connection && connection->sendMedia(packet, payloadType, kind);
	}

private:
	weak_ptr<PeerConnection> mConnection;
};

} // namespace rtc::impl
