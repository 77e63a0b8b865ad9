/*
 * Links two transports in one process and keeps audio flowing from one to the other. The
 * constructor installs the handlers before it starts either side, and starts the receiver before
 * the sender makes its offer. A pump thread then sends frames until the destructor ends it, while
 * the receiver's frame handler stops the receiver and wakes whoever waits in wait_stopped.
 */
#include "harness/transport-link.hpp"

#include "transport/peer-transport.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace duetcast_test {

class TransportLink {
public:
	TransportLink()
	{
		// Signalling goes straight across; a side that has stopped refuses it, which is fine.
		sender.set_local_description_handler([this](const std::string &type, const std::string &sdp) {
			quietly([&] { receiver.set_remote_description(type, sdp); });
		});
		receiver.set_local_description_handler([this](const std::string &type, const std::string &sdp) {
			quietly([&] { sender.set_remote_description(type, sdp); });
		});
		sender.set_local_candidate_handler([this](const std::string &candidate, const std::string &mid) {
			quietly([&] { receiver.add_remote_candidate(candidate, mid); });
		});
		receiver.set_local_candidate_handler([this](const std::string &candidate, const std::string &mid) {
			quietly([&] { sender.add_remote_candidate(candidate, mid); });
		});
		receiver.set_audio_frame_handler([this](korvan::EncodedFrame) {
			// Equality makes this run once: the tenth frame stops the receiver, an eleventh would
			// not. The flag is set after stop() returns, so a waiter that sees it knows the call
			// has finished.
			if (++frames == 10) {
				receiver.stop();
				std::lock_guard<std::mutex> lock(mutex);
				stopped = true;
				changed.notify_all();
			}
		});
		receiver.start();
		sender.start();
		sender.create_offer();
		pump = std::thread([this] {
			const std::vector<std::byte> opus(120, std::byte{0x5a});
			for (int i = 0; !quit; ++i) {
				sender.send_audio_frame(opus.data(), opus.size(), i * 0.02);
				std::this_thread::sleep_for(std::chrono::milliseconds(5));
			}
		});
	}

	~TransportLink()
	{
		// The pump uses the sender, so it is ended and joined before the sender stops. The
		// receiver is stopped here as well, for a link that ends before its tenth frame.
		quit = true;
		pump.join();
		sender.stop();
		receiver.stop();
	}

	bool wait_stopped(int timeout_ms)
	{
		std::unique_lock<std::mutex> lock(mutex);
		// The predicate also covers a stop that came before the wait began.
		return changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return stopped; });
	}

private:
	template <typename Fn> static void quietly(Fn fn)
	{
		try {
			fn();
		} catch (const std::exception &) {
		}
	}

	korvan::PeerTransport sender;
	korvan::PeerTransport receiver;
	std::atomic<int> frames{0};
	std::atomic<bool> quit{false};
	std::thread pump;
	std::mutex mutex;
	std::condition_variable changed;
	bool stopped = false;
};

TransportLink *start_transport_link()
{
	return new TransportLink();
}

bool transport_link_stopped(TransportLink *link, int timeout_ms)
{
	return link->wait_stopped(timeout_ms);
}

void finish_transport_link(TransportLink *link)
{
	delete link;
}

} // namespace duetcast_test
