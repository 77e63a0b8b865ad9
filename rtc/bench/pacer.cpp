#include "pacer.hpp"

#include <cmath>
#include <thread>

namespace bench {

Pacer::Pacer(const Options &options, Sender video, Sender audio)
    : mOptions(options), mSource(options.videoMbps * 1e6, options.fps,
				 std::max(1, int(std::lround(options.keyFrameSeconds * options.fps))),
				 options.audioKbps * 1e3, 1.0 / options.audioPacketSeconds),
      mVideo(std::move(video)), mAudio(std::move(audio))
{
}

void Pacer::run()
{
	using clock = std::chrono::steady_clock;
	const auto start = clock::now();
	const auto end = start + std::chrono::duration_cast<clock::duration>(
					 std::chrono::duration<double>(mOptions.durationSeconds));
	auto at = [&](double seconds) {
		return start + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds));
	};
	while (true) {
		const double videoTime = mVideoSent / mOptions.fps;
		const double audioTime = mAudioSent * mOptions.audioPacketSeconds;
		const bool videoNext = videoTime <= audioTime;
		const auto when = at(videoNext ? videoTime : audioTime);
		if (when >= end)
			break;
		std::this_thread::sleep_until(when);
		const Stamp stamp{FrameSource::NowNanoseconds(), videoNext ? mVideoSent : mAudioSent};
		if (videoNext) {
			mVideo(mSource.videoFrame(mVideoSent, stamp), videoTime);
			++mVideoSent;
		} else {
			mAudio(mSource.audioPacket(stamp), audioTime);
			++mAudioSent;
		}
	}
}

} // namespace bench
