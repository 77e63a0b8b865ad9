#include "rtc/h264rtppacketizer.hpp"

#include "media/bytes.hpp"
#include "media/nalunitsplitter.hpp"
#include "rtc/rtp.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace rtc {

namespace {

constexpr uint8_t FuA = 28;
constexpr size_t FuHeaderSize = 2;

// One RTP payload of a frame: a whole NAL unit, or a piece of one behind an FU indicator and FU
// header.
struct Piece {
	const byte *data;
	size_t size;
	bool fragmented = false;
	byte indicator{}, fuHeader{};

	size_t payloadSize() const { return fragmented ? FuHeaderSize + size : size; }

	void writeTo(byte *out) const
	{
		if (fragmented) {
			*out++ = indicator;
			*out++ = fuHeader;
		}
		std::memcpy(out, data, size);
	}
};

std::vector<Piece> piecesOf(const binary &frame, NalUnit::Separator separator, size_t maxFragmentSize)
{
	std::vector<Piece> pieces;
	for (const auto &span : impl::NalUnitSplitter::Split(frame.data(), frame.size(), separator)) {
		const byte *nal = frame.data() + span.offset;
		if (span.size <= maxFragmentSize) {
			pieces.push_back({nal, span.size});
			continue;
		}
		const uint8_t header = impl::u8(nal[0]);
		const byte indicator = byte((header & 0xE0) | FuA);
		const size_t chunk = maxFragmentSize - FuHeaderSize;
		// The NAL header travels in the FU indicator and FU header, not in the fragments.
		for (size_t pos = 1; pos < span.size; pos += chunk) {
			const size_t size = std::min(chunk, span.size - pos);
			uint8_t fuHeader = header & 0x1F;
			if (pos == 1)
				fuHeader |= 0x80;
			if (pos + size == span.size)
				fuHeader |= 0x40;
			pieces.push_back({nal + pos, size, true, indicator, byte(fuHeader)});
		}
	}
	return pieces;
}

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
	for (const auto &piece : piecesOf(frame, mSeparator, mMaxFragmentSize)) {
		payloads.emplace_back(piece.payloadSize());
		piece.writeTo(payloads.back().data());
	}
	return payloads;
}

void H264RtpPacketizer::packetizeFrame(binary frame, message_vector &packets)
{
	const auto pieces = piecesOf(frame, mSeparator, mMaxFragmentSize);
	for (size_t i = 0; i < pieces.size(); ++i) {
		auto packet = makePacket(pieces[i].payloadSize(), isMarked(i, pieces.size()));
		pieces[i].writeTo(packet->data() + RtpHeader::FixedSize);
		packets.push_back(std::move(packet));
	}
}

} // namespace rtc
