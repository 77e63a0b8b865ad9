// The transport-wide sequence number RTP header extension (draft-holmer-rmcat-transport-wide-cc-
// extensions-01): one counter over every RTP packet a connection sends, whatever its stream, so
// that the receiver's feedback tells the sender when each of them arrived. Any input is safe.
#pragma once

#include "rtc/common.hpp"

namespace rtc::impl {

class TransportSequence {
public:
	static constexpr const char *Uri = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
	// The most an added extension makes a packet grow.
	static constexpr size_t MaxGrowth = 8;

	// Adds the extension with `id` (1-14) to the RTP packet of `size` bytes in `packet`, which has
	// room for `capacity`; a header extension the packet already has is extended. Returns the new
	// size, or 0 (packet unchanged) when it is not RTP, has no room or an extension profile we
	// cannot add to.
	static size_t Add(byte *packet, size_t size, size_t capacity, uint8_t id, uint16_t sequence);

	// The sequence number carried with `id`, if the packet is RTP and has it.
	static optional<uint16_t> Read(const byte *packet, size_t size, uint8_t id);
};

} // namespace rtc::impl
