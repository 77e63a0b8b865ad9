// rtc::Cleanup: connections released on their own threads leave threads behind that only Cleanup
// joins; once its future is ready no library thread runs.
#include "../librarythreads.hpp"
#include "peerpair.hpp"

#include <rtc/global.hpp>

#include <gtest/gtest.h>

#include <atomic>

using namespace coretest;
using State = rtc::PeerConnection::State;

using rtctest::libraryThreads;

TEST(Cleanup, JoinsThreadsOfConnectionsReleasedOnTheirOwnThreads)
{
	{
		auto pair = std::make_unique<PeerPair>();
		auto video = pair->a->addTrack(videoSection("video", 1111));
		pair->wire();
		pair->a->setLocalDescription();
		ASSERT_TRUE(pair->waitConnected());
		ASSERT_TRUE(waitFor(
			[&] { return pair->remoteTracksOfB().size() == 1 && pair->remoteTracksOfB()[0]->isOpen(); }));
		EXPECT_FALSE(libraryThreads().empty());

		// b closes from inside its own message callback; a from inside its state callback, after a
		// pause that keeps its ICE thread busy while the test goes on.
		auto remote = pair->remoteTracksOfB()[0];
		std::atomic<bool> closing{false};
		remote->onMessage(
			[&, b = std::weak_ptr<rtc::PeerConnection>(pair->b)](rtc::binary) {
				if (closing.exchange(true))
					return;
				if (auto self = b.lock())
					self->close();
			},
			nullptr);
		std::atomic<bool> aClosed{false};
		pair->a->onStateChange([&, a = std::weak_ptr<rtc::PeerConnection>(pair->a)](State state) {
			if (state != State::Disconnected)
				return;
			std::this_thread::sleep_for(100ms);
			if (auto self = a.lock())
				self->close();
			aClosed = true;
		});
		auto packet = rtpPacket(102, 1, 0, 1111, 100);
		video->send(packet.data(), packet.size());
		ASSERT_TRUE(waitFor([&] { return aClosed.load(); }));
		remote.reset();
		video.reset();
		pair.reset();
	}

	auto done = rtc::Cleanup();
	ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
	EXPECT_EQ(libraryThreads(), std::vector<std::string>{});
	// Nothing left: a second cleanup completes at once.
	EXPECT_EQ(rtc::Cleanup().wait_for(1s), std::future_status::ready);
}
