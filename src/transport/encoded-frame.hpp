// One received encoded access unit, as the transport hands it to the remote source.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

namespace korvan {

struct EncodedFrame {
	// One H.264 access unit in Annex B form (a four-byte start code before each NAL unit), or
	// one Opus packet.
	std::vector<std::byte> data;
	// The packet's RTP timestamp divided by the clock rate; 0.0 when none is known.
	double timestamp = 0.0;
	// The received key-frame mark; always false for audio.
	bool keyframe = false;
	// Packets of the frame were lost on the way: the unit lacks some of its NAL units.
	bool damaged = false;
};

} // namespace korvan

// Receives one access unit on a library thread.
using FrameHandler = std::function<void(korvan::EncodedFrame frame)>;
