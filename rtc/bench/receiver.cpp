#include "receiver.hpp"

#include "framesource.hpp"

namespace bench {

void Receiver::onVideo(const rtc::binary &frame)
{
	if (auto stamp = FrameSource::ReadVideoStamp(frame))
		mVideo.add(FrameSource::NowNanoseconds() - stamp->sentNanoseconds);
}

void Receiver::onAudio(const rtc::binary &packet)
{
	if (auto stamp = FrameSource::ReadAudioStamp(packet))
		mAudio.add(FrameSource::NowNanoseconds() - stamp->sentNanoseconds);
}

} // namespace bench
