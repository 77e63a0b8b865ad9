#include "chainbench.hpp"

#include "chains.hpp"
#include "pacer.hpp"
#include "receiver.hpp"

#include <deque>
#include <thread>

#include <time.h>

namespace bench {

namespace {

double threadCpuSeconds()
{
	timespec now{};
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
	return now.tv_sec + now.tv_nsec / 1e9;
}

// One stream's sending and receiving chains, joined without a network.
class Stream {
public:
	Stream(Kind kind, uint32_t ssrc, std::function<void(const rtc::binary &)> onFrame)
	    : mOut(makeSendChain(kind, ssrc)), mIn(makeReceiveChain(kind)), mOnFrame(std::move(onFrame))
	{
	}

	void send(rtc::binary data, double seconds)
	{
		auto info = std::make_shared<rtc::FrameInfo>(std::chrono::duration<double>(seconds));
		rtc::message_vector messages{rtc::make_message(std::move(data), rtc::Message::Binary, info)};
		mOut->outgoingChain(messages, [&](rtc::message_ptr p) { mQueue.emplace_back(true, p); });
		for (auto &packet : messages)
			mQueue.emplace_back(true, packet);
		while (!mQueue.empty()) {
			auto [toReceiver, packet] = mQueue.front();
			mQueue.pop_front();
			rtc::message_vector one{packet};
			if (toReceiver) {
				mIn->incomingChain(one, [&](rtc::message_ptr p) { mQueue.emplace_back(false, p); });
				for (const auto &frame : one)
					if (frame->frameInfo)
						mOnFrame(*frame);
			} else {
				mOut->incomingChain(one, [&](rtc::message_ptr p) { mQueue.emplace_back(true, p); });
			}
		}
	}

private:
	std::shared_ptr<rtc::MediaHandler> mOut, mIn;
	std::function<void(const rtc::binary &)> mOnFrame;
	std::deque<std::pair<bool, rtc::message_ptr>> mQueue;
};

Report runDirection(const Options &options, const std::string &name, uint32_t ssrcBase)
{
	Receiver receiver;
	Stream video(Kind::Video, ssrcBase, [&](const rtc::binary &f) { receiver.onVideo(f); });
	Stream audio(Kind::Audio, ssrcBase + 1, [&](const rtc::binary &p) { receiver.onAudio(p); });
	Pacer pacer(
		options, [&](rtc::binary data, double seconds) { video.send(std::move(data), seconds); },
		[&](rtc::binary data, double seconds) { audio.send(std::move(data), seconds); });
	const double cpuStart = threadCpuSeconds();
	pacer.run();

	Report report;
	report.side = name;
	report.cpuSeconds = threadCpuSeconds() - cpuStart;
	report.mediaSeconds = options.durationSeconds;
	report.videoSent = pacer.videoSent();
	report.audioSent = pacer.audioSent();
	report.videoReceived = receiver.video().summary();
	report.audioReceived = receiver.audio().summary();
	return report;
}

} // namespace

std::pair<Report, Report> runChains(const Options &options)
{
	Report a, b;
	std::thread forward([&] { a = runDirection(options, "A->B (send and receive chains)", 1000); });
	std::thread backward([&] { b = runDirection(options, "B->A (send and receive chains)", 2000); });
	forward.join();
	backward.join();
	return {a, b};
}

} // namespace bench
