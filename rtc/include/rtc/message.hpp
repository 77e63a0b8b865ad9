// The unit that travels through a track's media handler chain: one RTP or RTCP packet on the
// wire side, one frame on the application side.
#pragma once

#include "common.hpp"
#include "frameinfo.hpp"

namespace rtc {

struct RTC_CPP_EXPORT Message : binary {
	enum Type { Binary, String, Control, Reset };

	Message(const Message &message) = default;
	Message(size_t size, Type type = Binary) : binary(size), type(type) {}

	template <typename Iterator>
	Message(Iterator begin, Iterator end, Type type = Binary) : binary(begin, end), type(type) {}

	Message(binary &&data, Type type = Binary) : binary(std::move(data)), type(type) {}

	Type type;
	unsigned int stream = 0;
	shared_ptr<FrameInfo> frameInfo;
};

using message_ptr = shared_ptr<Message>;
using message_callback = std::function<void(message_ptr message)>;
using message_vector = std::vector<message_ptr>;

inline message_ptr make_message(size_t size, Message::Type type = Message::Binary) {
	return std::make_shared<Message>(size, type);
}

template <typename Iterator>
message_ptr make_message(Iterator begin, Iterator end, Message::Type type = Message::Binary,
                         shared_ptr<FrameInfo> frameInfo = nullptr) {
	auto message = std::make_shared<Message>(begin, end, type);
	message->frameInfo = std::move(frameInfo);
	return message;
}

inline message_ptr make_message(binary &&data, Message::Type type = Message::Binary,
                                shared_ptr<FrameInfo> frameInfo = nullptr) {
	auto message = std::make_shared<Message>(std::move(data), type);
	message->frameInfo = std::move(frameInfo);
	return message;
}

} // namespace rtc
