// Finds the NAL units of an access unit written with one of the NalUnit separators.
#pragma once

#include "rtc/nalunit.hpp"

namespace rtc::impl {

struct NalSpan {
	size_t offset;
	size_t size;
};

class NalUnitSplitter {
public:
	// Empty NAL units are left out; bytes before the first separator are ignored, and a length
	// prefix that runs past the end ends the search.
	static std::vector<NalSpan> Split(const byte *data, size_t size, NalUnit::Separator separator);

	// Writes the separator for a NAL unit of `nalSize` bytes.
	static void AppendSeparator(binary &out, NalUnit::Separator separator, size_t nalSize);
};

} // namespace rtc::impl
