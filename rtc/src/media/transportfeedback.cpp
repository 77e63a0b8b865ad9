#include "media/transportfeedback.hpp"

#include "media/bytes.hpp"
#include "media/rtcpparser.hpp"

#include <cmath>

namespace rtc::impl {

namespace {

// Packet status symbols (the draft's section 3.1.1).
enum Symbol : uint8_t { NotReceived = 0, SmallDelta = 1, LargeDelta = 2, Reserved = 3 };

constexpr size_t FixedSize = 20; // common header, two SSRCs, base, count, reference, fb count
constexpr size_t MaxRunLength = 0x1FFF;
constexpr size_t VectorSymbols = 7; // two-bit symbols in a status vector chunk

// Appends the status chunks for `symbols`: a run-length chunk for runs a vector chunk would
// waste, two-bit vector chunks otherwise.
void appendChunks(binary &out, const std::vector<uint8_t> &symbols)
{
	size_t i = 0;
	while (i < symbols.size()) {
		size_t run = 1;
		while (i + run < symbols.size() && symbols[i + run] == symbols[i] && run < MaxRunLength)
			++run;
		uint16_t chunk;
		if (run >= VectorSymbols) {
			chunk = uint16_t((symbols[i] << 13) | run);
			i += run;
		} else {
			chunk = 0xC000;
			for (size_t k = 0; k < VectorSymbols; ++k) {
				const uint8_t symbol = i + k < symbols.size() ? symbols[i + k] : NotReceived;
				chunk |= uint16_t(symbol << (2 * (VectorSymbols - 1 - k)));
			}
			i += VectorSymbols;
		}
		out.push_back(byte(chunk >> 8));
		out.push_back(byte(chunk & 0xFF));
	}
}

// Reads status chunks from `p` until `count` symbols are known; nullopt on a truncated chunk or
// a reserved symbol among the counted ones.
optional<std::vector<uint8_t>> readChunks(const byte *p, size_t size, size_t count, size_t &pos)
{
	std::vector<uint8_t> symbols;
	symbols.reserve(count);
	while (symbols.size() < count) {
		if (pos + 2 > size)
			return nullopt;
		const uint16_t chunk = readU16(p + pos);
		pos += 2;
		const size_t left = count - symbols.size();
		if (!(chunk & 0x8000)) {
			const uint8_t symbol = (chunk >> 13) & 0x3;
			const size_t run = chunk & MaxRunLength;
			if (symbol == Reserved || run == 0)
				return nullopt;
			symbols.insert(symbols.end(), std::min(run, left), symbol);
		} else if (!(chunk & 0x4000)) {
			for (size_t k = 0; k < 14 && k < left; ++k)
				symbols.push_back((chunk >> (13 - k)) & 0x1);
		} else {
			for (size_t k = 0; k < VectorSymbols && k < left; ++k) {
				const uint8_t symbol = (chunk >> (2 * (VectorSymbols - 1 - k))) & 0x3;
				if (symbol == Reserved)
					return nullopt;
				symbols.push_back(symbol);
			}
		}
	}
	return symbols;
}

} // namespace

optional<TransportFeedback> TransportFeedback::Parse(const byte *data, size_t size)
{
	if (size < FixedSize || !isVersion2(data) || u8(data[1]) != uint8_t(RtcpType::TransportFeedback) ||
	    (u8(data[0]) & 0x1F) != Format)
		return nullopt;
	size_t end = 4 * (size_t(readU16(data + 2)) + 1);
	if (end > size || end < FixedSize)
		return nullopt;
	if (u8(data[0]) & 0x20) {
		const size_t padding = u8(data[end - 1]);
		if (padding == 0 || padding > end - FixedSize)
			return nullopt;
		end -= padding;
	}

	TransportFeedback feedback;
	feedback.senderSsrc = readU32(data + 4);
	feedback.mediaSsrc = readU32(data + 8);
	feedback.baseSequence = readU16(data + 12);
	const size_t count = readU16(data + 14);
	feedback.referenceTime = readU32(data + 16) >> 8;
	feedback.feedbackCount = u8(data[19]);
	if (count == 0)
		return nullopt;

	size_t pos = FixedSize;
	auto symbols = readChunks(data, end, count, pos);
	if (!symbols)
		return nullopt;

	feedback.arrivals.reserve(count);
	int64_t time = int64_t(feedback.referenceTime) * ReferenceUnitMicros;
	for (uint8_t symbol : *symbols) {
		if (symbol == NotReceived) {
			feedback.arrivals.push_back(nullopt);
			continue;
		}
		int64_t delta;
		if (symbol == SmallDelta) {
			if (pos + 1 > end)
				return nullopt;
			delta = u8(data[pos]);
			pos += 1;
		} else {
			if (pos + 2 > end)
				return nullopt;
			delta = int16_t(readU16(data + pos));
			pos += 2;
		}
		time += delta * DeltaUnitMicros;
		feedback.arrivals.push_back(time);
	}
	return feedback;
}

binary TransportFeedback::build() const
{
	if (arrivals.empty())
		return {};
	const size_t count = std::min<size_t>(arrivals.size(), 0xFFFF);
	std::vector<uint8_t> symbols;
	binary deltas;
	symbols.reserve(count);
	// Deltas are counted from the rounded times the receiver of this packet will rebuild, so
	// rounding errors do not add up.
	int64_t time = int64_t(referenceTime & 0xFFFFFF) * ReferenceUnitMicros;
	for (size_t i = 0; i < count; ++i) {
		const auto &arrival = arrivals[i];
		const int64_t ticks = arrival ? int64_t(std::llround(double(*arrival - time) / DeltaUnitMicros)) : 0;
		if (!arrival || ticks < INT16_MIN || ticks > INT16_MAX) {
			symbols.push_back(NotReceived);
			continue;
		}
		if (ticks >= 0 && ticks <= 0xFF) {
			symbols.push_back(SmallDelta);
			deltas.push_back(byte(ticks));
		} else {
			symbols.push_back(LargeDelta);
			deltas.push_back(byte(uint16_t(ticks) >> 8));
			deltas.push_back(byte(uint16_t(ticks) & 0xFF));
		}
		time += ticks * DeltaUnitMicros;
	}

	binary out(FixedSize);
	out[0] = byte(0x80 | Format);
	out[1] = byte(RtcpType::TransportFeedback);
	writeU32(out.data() + 4, senderSsrc);
	writeU32(out.data() + 8, mediaSsrc);
	writeU16(out.data() + 12, baseSequence);
	writeU16(out.data() + 14, uint16_t(count));
	writeU32(out.data() + 16, ((referenceTime & 0xFFFFFF) << 8) | feedbackCount);
	appendChunks(out, symbols);
	out.insert(out.end(), deltas.begin(), deltas.end());
	// Padding to a word, its size in the last byte (RFC 3550 6.4.1).
	const size_t padding = (4 - out.size() % 4) % 4;
	if (padding > 0) {
		out.insert(out.end(), padding, byte(0));
		out.back() = byte(padding);
		out[0] = byte(u8(out[0]) | 0x20);
	}
	writeU16(out.data() + 2, uint16_t(out.size() / 4 - 1));
	return out;
}

} // namespace rtc::impl
