// Keeps the last packets of an outgoing stream and sends them again when the receiver reports
// them lost with a generic NACK (RFC 4585 6.2.1). Retransmissions are the original packets.
#pragma once

#include "mediahandler.hpp"

#include <mutex>

namespace rtc {

class RTC_CPP_EXPORT RtcpNackResponder final : public MediaHandler {
public:
	inline static const size_t DefaultMaxSize = 512;

	explicit RtcpNackResponder(size_t maxSize = DefaultMaxSize);

	void incoming(message_vector &messages, const message_callback &send) override;
	void outgoing(message_vector &messages, const message_callback &send) override;

private:
	message_ptr find(uint32_t ssrc, uint16_t seqNumber) const;

	struct Stored {
		message_ptr packet;
		uint32_t ssrc = 0;
		uint16_t seqNumber = 0;
	};

	mutable std::mutex mMutex;
	// Ring indexed by sequence number, so that storing and finding are constant time.
	std::vector<Stored> mStore;
};

} // namespace rtc
