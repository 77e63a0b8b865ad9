#include "remote/video-chain-guard.hpp"

#include <optional>

namespace {

// Reads the bits of a NAL unit payload, skipping emulation prevention bytes (00 00 03).
class BitReader {
public:
	BitReader(const uint8_t *data, size_t size) : data(data), size(size) {}

	std::optional<uint32_t> bits(int count)
	{
		uint32_t value = 0;
		for (int i = 0; i < count; ++i) {
			if (bit == 0 && !advance())
				return std::nullopt;
			value = value << 1 | ((current >> (7 - bit)) & 1);
			bit = (bit + 1) % 8;
		}
		return value;
	}

	// Exp-Golomb, unsigned (H.264 9.1).
	std::optional<uint32_t> ue()
	{
		int zeros = 0;
		for (;;) {
			const auto b = bits(1);
			if (!b || zeros > 31)
				return std::nullopt;
			if (*b)
				break;
			++zeros;
		}
		const auto rest = bits(zeros);
		if (!rest)
			return std::nullopt;
		return (uint32_t(1) << zeros) - 1 + *rest;
	}

private:
	bool advance()
	{
		if (pos >= size)
			return false;
		if (pos >= 2 && data[pos] == 3 && data[pos - 1] == 0 && data[pos - 2] == 0 && zeros_seen >= 2) {
			zeros_seen = 0;
			if (++pos >= size)
				return false;
		}
		current = data[pos++];
		zeros_seen = current == 0 ? zeros_seen + 1 : 0;
		return true;
	}

	const uint8_t *data;
	size_t size;
	size_t pos = 0;
	int bit = 0;
	uint8_t current = 0;
	int zeros_seen = 0;
};

bool has_chroma_fields(uint32_t profile)
{
	switch (profile) {
	case 100:
	case 110:
	case 122:
	case 244:
	case 44:
	case 83:
	case 86:
	case 118:
	case 128:
	case 138:
	case 139:
	case 134:
	case 135:
		return true;
	default:
		return false;
	}
}

} // namespace

void VideoChainGuard::before_decode(const std::vector<std::byte> &access_unit)
{
	const auto *bytes = reinterpret_cast<const uint8_t *>(access_unit.data());
	const size_t size = access_unit.size();
	// Every NAL unit after a start code (three or four bytes).
	for (size_t i = 0; i + 3 < size; ++i) {
		if (bytes[i] != 0 || bytes[i + 1] != 0 || bytes[i + 2] != 1)
			continue;
		const size_t start = i + 3;
		size_t end = start;
		while (end + 2 < size &&
		       !(bytes[end] == 0 && bytes[end + 1] == 0 &&
			 (bytes[end + 2] == 1 || (end + 3 < size && bytes[end + 2] == 0 && bytes[end + 3] == 1))))
			++end;
		if (end + 2 >= size)
			end = size;
		if (start < end) {
			const int type = bytes[start] & 0x1f;
			const int ref_idc = (bytes[start] >> 5) & 3;
			if (type == 7)
				on_sps(bytes + start + 1, end - start - 1);
			else if (type == 1 || type == 5)
				on_slice(bytes + start + 1, end - start - 1, type, ref_idc);
		}
		i = end - 1;
	}
}

void VideoChainGuard::on_sps(const uint8_t *rbsp, size_t size)
{
	BitReader reader(rbsp, size);
	const auto profile = reader.bits(8);
	// constraint flags and level, then the set's id
	if (!profile || !reader.bits(16) || !reader.ue())
		return;
	separate_colour_plane = false;
	if (has_chroma_fields(*profile)) {
		const auto chroma = reader.ue();
		if (!chroma)
			return;
		if (*chroma == 3) {
			const auto separate = reader.bits(1);
			if (!separate)
				return;
			separate_colour_plane = *separate;
		}
		const auto depth_luma = reader.ue(), depth_chroma = reader.ue();
		const auto bypass = reader.bits(1), scaling = reader.bits(1);
		// Scaling lists are rare in what encoders send live; without reading them the frame
		// numbers cannot be found, and only the decoder's own verdict guards the chain.
		if (!depth_luma || !depth_chroma || !bypass || !scaling || *scaling) {
			log2_max_frame_num = 0;
			return;
		}
	}
	const auto log2_minus4 = reader.ue();
	log2_max_frame_num = log2_minus4 && *log2_minus4 <= 12 ? int(*log2_minus4) + 4 : 0;
	have_previous = false;
}

void VideoChainGuard::on_slice(const uint8_t *rbsp, size_t size, int nal_type, int nal_ref_idc)
{
	BitReader reader(rbsp, size);
	const auto first_mb = reader.ue();
	// Only the first slice of a picture moves the frame number on.
	if (!first_mb || *first_mb != 0)
		return;
	if (nal_type == 5) {
		// An IDR picture starts a new chain.
		chain_broken = false;
		have_previous = true;
		previous_frame_num = 0;
		previous_was_reference = true;
		return;
	}
	if (log2_max_frame_num == 0 || !reader.ue() || !reader.ue())
		return;
	if (separate_colour_plane && !reader.bits(2))
		return;
	const auto frame_num = reader.bits(log2_max_frame_num);
	if (!frame_num)
		return;
	if (have_previous) {
		const uint32_t modulo = uint32_t(1) << log2_max_frame_num;
		const uint32_t expected =
			previous_was_reference ? (previous_frame_num + 1) % modulo : previous_frame_num;
		// A picture missing: what follows references what never arrived.
		if (*frame_num != expected)
			chain_broken = true;
	}
	have_previous = true;
	previous_frame_num = *frame_num;
	previous_was_reference = nal_ref_idc != 0;
}

void VideoChainGuard::damaged()
{
	chain_broken = true;
}

bool VideoChainGuard::admit(bool flagged)
{
	if (flagged)
		chain_broken = true;
	if (!chain_broken)
		return true;
	++held_pictures;
	return false;
}
