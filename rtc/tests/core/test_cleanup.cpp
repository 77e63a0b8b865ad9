// rtc::Cleanup: connections released on their own threads leave threads behind that only Cleanup
// joins; once its future is ready no library thread runs.
#include "../librarythreads.hpp"
#include "peerpair.hpp"

#include "core/testhooks.hpp"

#include <rtc/global.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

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

// A send made on the connection's own ICE thread while another thread closes it: the close lets
// go of the transport first, so the sending call is left with the last use of it. The transport
// must still end on a thread that can stop and join its loop, never on that loop's own thread.
TEST(Cleanup, CloseDuringASendOnTheIceThreadLeavesTheTransportToAnotherThread)
{
	PeerPair pair;
	auto video = pair.a->addTrack(videoSection("video", 1111));
	pair.wire();
	pair.a->setLocalDescription();
	ASSERT_TRUE(pair.waitConnected());
	ASSERT_TRUE(waitFor([&] { return pair.remoteTracksOfB().size() == 1 && pair.remoteTracksOfB()[0]->isOpen(); }));
	auto remote = pair.remoteTracksOfB()[0];

	// b answers a's first packet from inside its message callback, on b's ICE thread; while that
	// answer is inside the send path, another thread closes b.
	std::atomic<std::thread::id> answering{};
	std::atomic<bool> closeStarted{false};
	std::thread closer;
	std::promise<void> closeDone;
	auto closed = closeDone.get_future();
	rtc::impl::testing::setOutgoingRtpFilter([&](const std::byte *, size_t) {
		if (std::this_thread::get_id() != answering.load() || closeStarted.exchange(true))
			return true;
		closer = std::thread([&, b = pair.b] {
			b->close();
			closeDone.set_value();
		});
		// Fixed, the closer ends the transport itself and waits for this thread's loop: it can
		// only finish once this send has returned.
		closed.wait_for(500ms);
		return false;
	});
	remote->onMessage(
		[&](rtc::binary) {
			if (answering.load() != std::thread::id{})
				return;
			answering = std::this_thread::get_id();
			auto answer = rtpPacket(102, 1, 0, 2222, 100);
			remote->send(answer.data(), answer.size());
		},
		nullptr);
	auto packet = rtpPacket(102, 1, 0, 1111, 100);
	video->send(packet.data(), packet.size());

	EXPECT_EQ(closed.wait_for(10s), std::future_status::ready);
	if (closer.joinable())
		closer.join();
	rtc::impl::testing::setOutgoingRtpFilter(nullptr);
	EXPECT_EQ(pair.b->state(), State::Closed);
	remote->resetCallbacks();
	pair.a->close();
	EXPECT_EQ(rtc::Cleanup().wait_for(5s), std::future_status::ready);
}
