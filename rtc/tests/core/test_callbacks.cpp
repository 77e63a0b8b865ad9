// User callbacks that throw: the library catches and reports the exception on its own thread,
// and the connection goes on working.
#include "peerpair.hpp"

#include <rtc/global.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>

using namespace coretest;
using State = rtc::PeerConnection::State;

namespace {

// Captures what the library logs while the test runs.
class LogCapture {
public:
	LogCapture()
	{
		rtc::InitLogger(rtc::LogLevel::Warning, [this](rtc::LogLevel, std::string message) {
			std::lock_guard<std::mutex> lock(mutex);
			lines.push_back(std::move(message));
		});
	}
	~LogCapture() { rtc::InitLogger(rtc::LogLevel::None); }

	size_t count(const std::string &fragment) const
	{
		std::lock_guard<std::mutex> lock(mutex);
		return size_t(std::count_if(lines.begin(), lines.end(), [&](const std::string &line) {
			return line.find(fragment) != std::string::npos;
		}));
	}

private:
	mutable std::mutex mutex;
	std::vector<std::string> lines;
};

} // namespace

TEST(Callbacks, ExceptionsFromConnectionAndTrackCallbacksAreCaughtAndLogged)
{
	LogCapture log;
	PeerPair pair;
	// Every kind of callback throws once: connection events on the ICE thread, track events,
	// and the description callback on the thread that set the description.
	pair.a->onStateChange([](State) { throw std::runtime_error("state boom"); });
	pair.a->onGatheringStateChange([](rtc::PeerConnection::GatheringState) { throw 42; });
	auto video = pair.a->addTrack(videoSection("video", 1111));
	video->onOpen([] { throw std::runtime_error("open boom"); });
	pair.wire();
	pair.a->setLocalDescription();
	ASSERT_TRUE(pair.waitConnected());
	ASSERT_TRUE(waitFor([&] { return pair.remoteTracksOfB().size() == 1 && pair.remoteTracksOfB()[0]->isOpen(); }));
	ASSERT_TRUE(waitFor([&] { return video->isOpen(); }));

	auto remote = pair.remoteTracksOfB()[0];
	std::atomic<int> received{0};
	remote->onMessage(
		[&](rtc::binary) {
			if (++received == 1)
				throw std::runtime_error("message boom");
		},
		nullptr);
	for (uint16_t seq = 0; seq < 5; ++seq) {
		auto packet = rtpPacket(102, seq, 0, 1111, 100);
		ASSERT_TRUE(video->send(packet.data(), packet.size()));
	}
	// The throw on the first packet did not stop the later ones.
	EXPECT_TRUE(waitFor([&] { return received == 5; }));

	EXPECT_TRUE(waitFor([&] { return log.count("state boom") >= 1 && log.count("open boom") == 1; }));
	EXPECT_EQ(log.count("message boom"), 1u);
	EXPECT_GE(log.count("nknown exception"), 1u);
	EXPECT_EQ(pair.a->state(), State::Connected);
}

TEST(Callbacks, ResetFromInsideAThrowingCallbackStillWaitsForOthers)
{
	LogCapture log;
	PeerPair pair;
	auto video = pair.a->addTrack(videoSection("video", 1111));
	// The callback resets the connection's callbacks, then throws: the reset must not wait for
	// itself and the count of running calls must come back down.
	std::atomic<int> calls{0};
	pair.a->onStateChange([&](State) {
		++calls;
		pair.a->resetCallbacks();
		throw std::runtime_error("after reset");
	});
	pair.wire();
	pair.a->setLocalDescription();
	ASSERT_TRUE(pair.waitConnected());
	EXPECT_EQ(calls, 1);
	// A reset from the test thread returns, which it would not if the throw had left a call counted.
	pair.a->onStateChange([](State) {});
	pair.a->resetCallbacks();
	EXPECT_EQ(log.count("after reset"), 1u);
}
