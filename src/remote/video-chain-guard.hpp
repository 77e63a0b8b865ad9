// Keeps pictures decoded from a broken reference chain away from OBS. After a lost picture (a gap
// in H.264 frame_num), a picture that lost some of its packets, or a decoder error, every picture
// until the next key frame leans on something the decoder never had and comes out smeared; those
// are held back, so the source keeps showing the last good picture (a short freeze beats a smeared
// picture), and counted.
//
// Not thread-safe: the decoder calls it under its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class VideoChainGuard {
public:
	// A received access unit (Annex B), before it goes to the decoder.
	void before_decode(const std::vector<std::byte> &access_unit);
	// The unit is damaged: packets of it were lost on the way, or the decoder refused it.
	void damaged();
	// A picture came out of the decoder; flagged when the decoder itself marked it corrupt or
	// concealed. True when it may be shown; false when it is held (and counted).
	bool admit(bool flagged);

	bool broken() const { return chain_broken; }
	uint64_t held() const { return held_pictures; }

private:
	void on_sps(const uint8_t *rbsp, size_t size);
	void on_slice(const uint8_t *rbsp, size_t size, int nal_type, int nal_ref_idc);

	bool chain_broken = true; // nothing good before the first key frame
	uint64_t held_pictures = 0;
	// frame_num bookkeeping, known once a sequence parameter set was read.
	int log2_max_frame_num = 0;
	bool separate_colour_plane = false;
	bool have_previous = false;
	uint32_t previous_frame_num = 0;
	bool previous_was_reference = false;
};
