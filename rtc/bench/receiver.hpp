// Takes the frames a side receives and keeps their delivery delays.
#pragma once

#include "delaystats.hpp"
#include "rtc/common.hpp"

namespace bench {

class Receiver {
public:
	void onVideo(const rtc::binary &frame);
	void onAudio(const rtc::binary &packet);

	const DelayStats &video() const { return mVideo; }
	const DelayStats &audio() const { return mAudio; }

private:
	DelayStats mVideo, mAudio;
};

} // namespace bench
