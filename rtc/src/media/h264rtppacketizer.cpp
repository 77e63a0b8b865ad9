#include "rtc/h264rtppacketizer.hpp"

#include "media/bytes.hpp"
#include "media/nalunitsplitter.hpp"

#include <algorithm>
#include <stdexcept>

namespace rtc {

namespace {
constexpr uint8_t FuA = 28;
constexpr size_t FuHeaderSize = 2;
} // namespace

H264RtpPacketizer::H264RtpPacketizer(Separator separator, shared_ptr<RtpPacketizationConfig> rtpConfig,
				     size_t maxFragmentSize)
    : RtpPacketizer(std::move(rtpConfig)), mSeparator(separator), mMaxFragmentSize(maxFragmentSize)
{
	// A fragment must hold the FU indicator, the FU header and at least one byte of the NAL unit.
	if (maxFragmentSize <= FuHeaderSize)
		throw std::invalid_argument("H.264 maximum fragment size is too small");
}

std::vector<binary> H264RtpPacketizer::fragment(binary frame)
{
	std::vector<binary> payloads;
	for (const auto &span : impl::NalUnitSplitter::Split(frame.data(), frame.size(), mSeparator)) {
		const byte *nal = frame.data() + span.offset;
		if (span.size <= mMaxFragmentSize) {
			payloads.emplace_back(nal, nal + span.size);
			continue;
		}
		const uint8_t header = impl::u8(nal[0]);
		const byte indicator = byte((header & 0xE0) | FuA);
		const size_t chunk = mMaxFragmentSize - FuHeaderSize;
		// The NAL header travels in the FU indicator and FU header, not in the fragments.
		for (size_t pos = 1; pos < span.size; pos += chunk) {
			const size_t size = std::min(chunk, span.size - pos);
			uint8_t fuHeader = header & 0x1F;
			if (pos == 1)
				fuHeader |= 0x80;
			if (pos + size == span.size)
				fuHeader |= 0x40;
			binary payload;
			payload.reserve(FuHeaderSize + size);
			payload.push_back(indicator);
			payload.push_back(byte(fuHeader));
			payload.insert(payload.end(), nal + pos, nal + pos + size);
			payloads.push_back(std::move(payload));
		}
	}
	return payloads;
}

} // namespace rtc
