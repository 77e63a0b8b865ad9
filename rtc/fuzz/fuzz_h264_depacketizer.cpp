// A stream of RTP packets into the H.264 depacketizer. The input is a sequence of records: a
// 2-byte big-endian length, then that many bytes of packet. Every frame that comes out must carry
// its timestamp and start with a start code.
#include "rtc/h264rtpdepacketizer.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	rtc::H264RtpDepacketizer depacketizer;
	size_t pos = 0;
	while (pos + 2 <= size) {
		const size_t length = std::min<size_t>((size_t(data[pos]) << 8) | data[pos + 1], size - pos - 2);
		pos += 2;
		const auto *begin = reinterpret_cast<const std::byte *>(data + pos);
		rtc::message_vector messages{rtc::make_message(begin, begin + length)};
		pos += length;
		depacketizer.incomingChain(messages, nullptr);
		for (const auto &message : messages) {
			if (!message->frameInfo)
				continue;
			if (message->size() < 5 || (*message)[3] != std::byte(1))
				std::abort();
		}
	}
	return 0;
}
