// Two transports linked across the network lab, each driven from a thread inside its side's
// namespace, so that the sockets the WebRTC library opens (and its own threads) live there;
// descriptions and candidates cross between them as the signalling service would carry them.
// Side a offers. Handlers set on a and b run on the library's threads.
#pragma once

#include "sender/obs-media-sender.hpp"
#include "transport-test-support.hpp"

#include "support/netlab.hpp"

#include <atomic>
#include <memory>
#include <string>

namespace duetcast_test {

struct LabLink {
	explicit LabLink(NetLab &lab)
	{
		using korvan::test::Relay;
		lab.run_inside(NetLab::Side::A, [this] { relay_a = std::make_unique<Relay>(); });
		lab.run_inside(NetLab::Side::B, [this] { relay_b = std::make_unique<Relay>(); });
		wire(a, *relay_b, b);
		wire(b, *relay_a, a);
		a.set_state_handler([this](const std::string &s) { a_connected = a_connected || s == "connected"; });
		b.set_state_handler([this](const std::string &s) { b_connected = b_connected || s == "connected"; });
	}
	~LabLink()
	{
		a.stop();
		b.stop();
	}
	LabLink(const LabLink &) = delete;
	LabLink &operator=(const LabLink &) = delete;

	void start()
	{
		relay_b->post([this] { b.start(); });
		relay_a->post([this] {
			a.start();
			a.create_offer();
		});
	}
	bool connected() const { return a_connected && b_connected; }
	bool open() { return a.snapshot_stats().video_track_open && b.snapshot_stats().video_track_open; }

	std::unique_ptr<korvan::test::Relay> relay_a, relay_b;
	korvan::PeerTransport a, b;
	std::atomic<bool> a_connected{false}, b_connected{false};

private:
	static void wire(korvan::PeerTransport &from, korvan::test::Relay &relay, korvan::PeerTransport &to)
	{
		from.set_local_description_handler([&relay, &to](const std::string &type, const std::string &sdp) {
			relay.post([&to, type, sdp] { to.set_remote_description(type, sdp); });
		});
		from.set_local_candidate_handler([&relay, &to](const std::string &candidate, const std::string &mid) {
			relay.post([&to, candidate, mid] { to.add_remote_candidate(candidate, mid); });
		});
	}
};

// Stops the sender and removes the handlers a test installed on the link, however the test ends:
// they go before what they use.
struct LabLinkUnhook {
	korvan::ObsMediaSender &sender;
	LabLink &link;
	~LabLinkUnhook()
	{
		sender.stop();
		link.a.set_key_frame_request_handler({});
		link.a.set_target_bitrate_handler({});
		link.b.set_video_frame_handler({});
		link.b.set_audio_frame_handler({});
	}
};

} // namespace duetcast_test
