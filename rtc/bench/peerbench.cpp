#include "peerbench.hpp"

#include "chains.hpp"
#include "pacer.hpp"
#include "receiver.hpp"
#include "signalpipe.hpp"

#include "rtc/peerconnection.hpp"

#include <condition_variable>
#include <cstdio>
#include <random>

#include <sys/resource.h>

namespace bench {

namespace {

using namespace std::chrono_literals;

double processCpuSeconds()
{
	rusage usage{};
	getrusage(RUSAGE_SELF, &usage);
	auto seconds = [](const timeval &t) { return t.tv_sec + t.tv_usec / 1e6; };
	return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

uint32_t randomSsrc()
{
	std::random_device device;
	return std::uniform_int_distribution<uint32_t>(1, 0xFFFFFFFF)(device);
}

std::shared_ptr<rtc::Track> addTrack(rtc::PeerConnection &pc, Kind kind, Receiver &receiver,
				     std::function<void()> onOpen)
{
	const uint32_t ssrc = randomSsrc();
	std::shared_ptr<rtc::Track> track;
	if (kind == Kind::Video) {
		rtc::Description::Video media("video", rtc::Description::Direction::SendRecv);
		media.addH264Codec(VideoPayloadType);
		media.addSSRC(ssrc, "bench-video", "bench", "video");
		track = pc.addTrack(media);
		track->onFrame([&receiver](rtc::binary data, rtc::FrameInfo) { receiver.onVideo(data); });
	} else {
		rtc::Description::Audio media("audio", rtc::Description::Direction::SendRecv);
		media.addOpusCodec(AudioPayloadType);
		media.addSSRC(ssrc, "bench-audio", "bench", "audio");
		track = pc.addTrack(media);
		track->onFrame([&receiver](rtc::binary data, rtc::FrameInfo) { receiver.onAudio(data); });
	}
	track->setMediaHandler(makeSendChain(kind, ssrc));
	track->chainMediaHandler(makeReceiveChain(kind));
	track->onOpen(std::move(onOpen));
	return track;
}

} // namespace

std::pair<std::optional<Report>, std::optional<Report>> runPeer(const Options &options, int fd, bool offerer)
{
	const char *name = offerer ? "A (offerer)" : "B (answerer)";
	SignalPipe signal(fd);
	std::mutex mutex;
	std::condition_variable changed;
	int tracksOpen = 0;
	bool remoteReady = false, released = false;
	std::optional<Report> remoteReport;

	rtc::PeerConnection pc{rtc::Configuration{}};
	pc.onLocalDescription([&](rtc::Description d) { signal.send('D', d.typeString() + "\n" + std::string(d)); });
	pc.onLocalCandidate([&](rtc::Candidate c) { signal.send('C', c.mid() + "\n" + c.candidate()); });
	pc.onStateChange([name](rtc::PeerConnection::State state) {
		if (state == rtc::PeerConnection::State::Failed)
			std::fprintf(stderr, "%s: connection failed\n", name);
	});

	Receiver receiver;
	auto noteOpen = [&] {
		std::lock_guard<std::mutex> lock(mutex);
		++tracksOpen;
		changed.notify_all();
	};
	auto video = addTrack(pc, Kind::Video, receiver, noteOpen);
	auto audio = addTrack(pc, Kind::Audio, receiver, noteOpen);

	signal.start([&](char kind, std::string payload) {
		const size_t split = payload.find('\n');
		const std::string head = payload.substr(0, split),
				  body = split == std::string::npos ? "" : payload.substr(split + 1);
		try {
			if (kind == 'D')
				pc.setRemoteDescription(rtc::Description(body, head));
			else if (kind == 'C')
				pc.addRemoteCandidate(rtc::Candidate(body, head));
		} catch (const std::exception &e) {
			std::fprintf(stderr, "%s: signalling: %s\n", name, e.what());
		}
		std::lock_guard<std::mutex> lock(mutex);
		if (kind == 'R')
			remoteReady = true;
		else if (kind == 'F')
			remoteReport = Report::Deserialize(payload);
		else if (kind == 'X')
			released = true;
		changed.notify_all();
	});
	if (offerer)
		pc.setLocalDescription();

	{
		std::unique_lock<std::mutex> lock(mutex);
		if (!changed.wait_for(lock, 15s, [&] { return tracksOpen >= 2; })) {
			std::fprintf(stderr, "%s: tracks not open after 15 s (state %d)\n", name, int(pc.state()));
			return {};
		}
	}
	signal.send('R', "");
	{
		std::unique_lock<std::mutex> lock(mutex);
		if (!changed.wait_for(lock, 15s, [&] { return remoteReady; })) {
			std::fprintf(stderr, "%s: peer not ready after 15 s\n", name);
			return {};
		}
	}

	Pacer pacer(
		options,
		[&](rtc::binary data, double seconds) {
			if (video->isOpen())
				video->sendFrame(std::move(data),
						 rtc::FrameInfo(std::chrono::duration<double>(seconds)));
		},
		[&](rtc::binary data, double seconds) {
			if (audio->isOpen())
				audio->sendFrame(std::move(data),
						 rtc::FrameInfo(std::chrono::duration<double>(seconds)));
		});
	const double cpuStart = processCpuSeconds();
	pacer.run();
	const double cpuSeconds = processCpuSeconds() - cpuStart;
	std::this_thread::sleep_for(1s); // the peer's last frames are still on their way

	Report report;
	report.side = name;
	report.cpuSeconds = cpuSeconds;
	report.mediaSeconds = options.durationSeconds;
	report.videoSent = pacer.videoSent();
	report.audioSent = pacer.audioSent();
	report.videoReceived = receiver.video().summary();
	report.audioReceived = receiver.audio().summary();

	if (offerer) {
		std::unique_lock<std::mutex> lock(mutex);
		changed.wait_for(lock, 10s, [&] { return remoteReport.has_value(); });
		lock.unlock();
		signal.send('X', "");
	} else {
		signal.send('F', report.serialize());
		std::unique_lock<std::mutex> lock(mutex);
		changed.wait_for(lock, 10s, [&] { return released; });
	}
	video->resetCallbacks();
	audio->resetCallbacks();
	pc.resetCallbacks();
	pc.close();
	return {report, remoteReport};
}

} // namespace bench
