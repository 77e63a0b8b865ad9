// One link of a track's media handler chain. Outgoing messages run from the head of the chain
// to its tail, incoming ones from the tail to the head. Each link may replace, drop or add
// messages in the vector it is given; `send` writes a packet straight to the transport (RTCP
// feedback, retransmissions) without passing the rest of the chain.
#pragma once

#include "common.hpp"
#include "description.hpp"
#include "message.hpp"

#include <mutex>

namespace rtc {

class RTC_CPP_EXPORT MediaHandler : public std::enable_shared_from_this<MediaHandler> {
public:
	MediaHandler() = default;
	virtual ~MediaHandler() = default;

	// Called with the negotiated media description of the track.
	virtual void media(const Description::Media &desc);
	virtual void incoming(message_vector &messages, const message_callback &send);
	virtual void outgoing(message_vector &messages, const message_callback &send);

	virtual bool requestKeyframe(const message_callback &send);
	virtual bool requestBitrate(unsigned int bitrate, const message_callback &send);

	// Appends `handler` at the tail of the chain that starts here.
	void addToChain(shared_ptr<MediaHandler> handler);
	void setNext(shared_ptr<MediaHandler> handler);
	shared_ptr<MediaHandler> next();
	shared_ptr<const MediaHandler> next() const;
	shared_ptr<MediaHandler> last();

	void mediaChain(const Description::Media &desc);
	void incomingChain(message_vector &messages, const message_callback &send);
	void outgoingChain(message_vector &messages, const message_callback &send);

private:
	mutable std::mutex mNextMutex;
	shared_ptr<MediaHandler> mNext;
};

} // namespace rtc
