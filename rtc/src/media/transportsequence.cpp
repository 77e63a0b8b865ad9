#include "media/transportsequence.hpp"

#include "media/bytes.hpp"

#include <cstring>

namespace rtc::impl {

namespace {

constexpr uint16_t OneByteProfile = 0xBEDE;     // RFC 8285 4.2
constexpr uint16_t TwoByteProfileMask = 0xFFF0; // RFC 8285 4.3: 0x100 and 4 application bits
constexpr uint16_t TwoByteProfile = 0x1000;

struct ExtensionBlock {
	size_t start = 0; // the 4-byte block header, or where it would go
	size_t end = 0;   // past the last element word
	bool present = false;
	uint16_t profile = 0;
};

// Where the header extension lies; nullopt when the packet is not well-formed RTP.
optional<ExtensionBlock> locate(const byte *packet, size_t size)
{
	if (size < 12 || !isVersion2(packet) || isRtcp(packet, size))
		return nullopt;
	ExtensionBlock block;
	block.start = 12 + 4 * size_t(u8(packet[0]) & 0x0F);
	block.end = block.start;
	if (block.start > size)
		return nullopt;
	if (u8(packet[0]) & 0x10) {
		if (block.start + 4 > size)
			return nullopt;
		block.present = true;
		block.profile = readU16(packet + block.start);
		block.end = block.start + 4 + 4 * size_t(readU16(packet + block.start + 2));
		if (block.end > size)
			return nullopt;
	}
	return block;
}

// Opens `count` bytes at `at`, moving the rest of the packet back.
void open(byte *packet, size_t size, size_t at, size_t count)
{
	std::memmove(packet + at + count, packet + at, size - at);
}

} // namespace

size_t TransportSequence::Add(byte *packet, size_t size, size_t capacity, uint8_t id, uint16_t sequence)
{
	auto block = locate(packet, size);
	if (!block || id < 1 || id > 14)
		return 0;
	if (!block->present) {
		if (size + 8 > capacity)
			return 0;
		open(packet, size, block->start, 8);
		byte *p = packet + block->start;
		writeU16(p, OneByteProfile);
		writeU16(p + 2, 1);
		p[4] = byte((id << 4) | 1); // length field is the data size minus one
		writeU16(p + 5, sequence);
		p[7] = byte(0); // padding
		packet[0] = byte(u8(packet[0]) | 0x10);
		return size + 8;
	}
	const bool oneByte = block->profile == OneByteProfile;
	if (!oneByte && (block->profile & TwoByteProfileMask) != TwoByteProfile)
		return 0;
	if (size + 4 > capacity || readU16(packet + block->start + 2) == 0xFFFF)
		return 0;
	// Padding bytes between elements are allowed, so a whole word goes after the last one.
	open(packet, size, block->end, 4);
	byte *p = packet + block->end;
	if (oneByte) {
		p[0] = byte((id << 4) | 1);
		writeU16(p + 1, sequence);
		p[3] = byte(0);
	} else {
		p[0] = byte(id);
		p[1] = byte(2);
		writeU16(p + 2, sequence);
	}
	writeU16(packet + block->start + 2, uint16_t(readU16(packet + block->start + 2) + 1));
	return size + 4;
}

optional<uint16_t> TransportSequence::Read(const byte *packet, size_t size, uint8_t id)
{
	auto block = locate(packet, size);
	if (!block || !block->present)
		return nullopt;
	const bool oneByte = block->profile == OneByteProfile;
	if (!oneByte && (block->profile & TwoByteProfileMask) != TwoByteProfile)
		return nullopt;
	size_t pos = block->start + 4;
	while (pos < block->end) {
		const uint8_t first = u8(packet[pos]);
		if (first == 0) { // padding
			++pos;
			continue;
		}
		uint8_t elementId;
		size_t length;
		if (oneByte) {
			elementId = first >> 4;
			if (elementId == 15) // reserved: stop reading (RFC 8285 4.2)
				return nullopt;
			length = size_t(first & 0x0F) + 1;
			pos += 1;
		} else {
			if (pos + 2 > block->end)
				return nullopt;
			elementId = first;
			length = u8(packet[pos + 1]);
			pos += 2;
		}
		if (pos + length > block->end)
			return nullopt;
		if (elementId == id)
			return length == 2 ? optional<uint16_t>(readU16(packet + pos)) : nullopt;
		pos += length;
	}
	return nullopt;
}

} // namespace rtc::impl
