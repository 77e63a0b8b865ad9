#include "rtc/mediahandler.hpp"

namespace rtc {

void MediaHandler::media(const Description::Media &) {}

void MediaHandler::incoming(message_vector &, const message_callback &) {}

void MediaHandler::outgoing(message_vector &, const message_callback &) {}

bool MediaHandler::requestKeyframe(const message_callback &send) {
	auto n = next();
	return n ? n->requestKeyframe(send) : false;
}

bool MediaHandler::requestBitrate(unsigned int bitrate, const message_callback &send) {
	auto n = next();
	return n ? n->requestBitrate(bitrate, send) : false;
}

void MediaHandler::addToChain(shared_ptr<MediaHandler> handler) { last()->setNext(std::move(handler)); }

void MediaHandler::setNext(shared_ptr<MediaHandler> handler) {
	std::lock_guard<std::mutex> lock(mNextMutex);
	mNext = std::move(handler);
}

shared_ptr<MediaHandler> MediaHandler::next() {
	std::lock_guard<std::mutex> lock(mNextMutex);
	return mNext;
}

shared_ptr<const MediaHandler> MediaHandler::next() const {
	std::lock_guard<std::mutex> lock(mNextMutex);
	return mNext;
}

shared_ptr<MediaHandler> MediaHandler::last() {
	auto handler = shared_from_this();
	while (auto n = handler->next())
		handler = std::move(n);
	return handler;
}

void MediaHandler::mediaChain(const Description::Media &desc) {
	media(desc);
	if (auto n = next())
		n->mediaChain(desc);
}

void MediaHandler::outgoingChain(message_vector &messages, const message_callback &send) {
	outgoing(messages, send);
	if (auto n = next())
		n->outgoingChain(messages, send);
}

void MediaHandler::incomingChain(message_vector &messages, const message_callback &send) {
	if (auto n = next())
		n->incomingChain(messages, send);
	incoming(messages, send);
}

} // namespace rtc
