// Sends video frames and audio packets at their real rate for a while, on the calling thread.
#pragma once

#include "framesource.hpp"
#include "options.hpp"

#include <functional>

namespace bench {

class Pacer {
public:
	using Sender = std::function<void(rtc::binary data, double seconds)>;

	Pacer(const Options &options, Sender video, Sender audio);

	// Returns after the configured duration.
	void run();

	uint32_t videoSent() const { return mVideoSent; }
	uint32_t audioSent() const { return mAudioSent; }

private:
	const Options mOptions;
	const FrameSource mSource;
	Sender mVideo, mAudio;
	uint32_t mVideoSent = 0, mAudioSent = 0;
};

} // namespace bench
