#include "media/nalunitsplitter.hpp"

#include "media/bytes.hpp"

#include <cstring>

namespace rtc::impl {

namespace {

std::vector<NalSpan> splitLength(const byte *data, size_t size)
{
	std::vector<NalSpan> spans;
	size_t pos = 0;
	while (pos + 4 <= size) {
		const size_t length = readU32(data + pos);
		pos += 4;
		if (length > size - pos)
			break;
		if (length > 0)
			spans.push_back({pos, length});
		pos += length;
	}
	return spans;
}

// Where the next 00 00 01 at or after `from` begins, or `size`. The scan looks for the 01 with
// memchr, which skips the bulk of slice data far faster than a byte-by-byte compare.
size_t findStartCode(const byte *data, size_t size, size_t from)
{
	size_t one = from + 2;
	while (one < size) {
		const void *hit = std::memchr(data + one, 1, size - one);
		if (!hit)
			break;
		one = size_t(static_cast<const byte *>(hit) - data);
		if (data[one - 1] == byte(0) && data[one - 2] == byte(0))
			return one - 2;
		++one;
	}
	return size;
}

// A start code is 00 00 01; with a zero byte in front it is the long form. `acceptShort` and
// `acceptLong` choose which forms delimit; a short one seen when only long ones count stays data.
std::vector<NalSpan> splitStartCodes(const byte *data, size_t size, bool acceptShort, bool acceptLong)
{
	std::vector<NalSpan> spans;
	bool inUnit = false;
	size_t unitStart = 0;
	auto finish = [&](size_t end) {
		if (inUnit && end > unitStart)
			spans.push_back({unitStart, end - unitStart});
	};
	for (size_t i = findStartCode(data, size, 0); i < size; i = findStartCode(data, size, i + 1)) {
		const bool isLong = acceptLong && i > 0 && data[i - 1] == byte(0) && (!inUnit || i - 1 >= unitStart);
		if (!isLong && !acceptShort)
			continue;
		finish(isLong ? i - 1 : i);
		inUnit = true;
		unitStart = i + 3;
		i += 2;
	}
	finish(size);
	return spans;
}

} // namespace

std::vector<NalSpan> NalUnitSplitter::Split(const byte *data, size_t size, NalUnit::Separator separator)
{
	switch (separator) {
	case NalUnit::Separator::Length:
		return splitLength(data, size);
	case NalUnit::Separator::LongStartSequence:
		return splitStartCodes(data, size, false, true);
	case NalUnit::Separator::ShortStartSequence:
		return splitStartCodes(data, size, true, false);
	case NalUnit::Separator::StartSequence:
	default:
		return splitStartCodes(data, size, true, true);
	}
}

void NalUnitSplitter::AppendSeparator(binary &out, NalUnit::Separator separator, size_t nalSize)
{
	switch (separator) {
	case NalUnit::Separator::Length: {
		byte prefix[4];
		writeU32(prefix, uint32_t(nalSize));
		out.insert(out.end(), prefix, prefix + 4);
		break;
	}
	case NalUnit::Separator::ShortStartSequence:
		out.insert(out.end(), {byte(0), byte(0), byte(1)});
		break;
	default:
		out.insert(out.end(), {byte(0), byte(0), byte(0), byte(1)});
		break;
	}
}

} // namespace rtc::impl
