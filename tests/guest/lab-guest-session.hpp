// The guest page across the network lab: the service (in this process) and the OBS side
// (duetcast-dock-peer) in side a, the guest's Chromium in side b, linked and showing pictures.
// Whatever the lab does between the sides then acts on the link. One thread drives it.
#pragma once

#include "guest-test-parts.hpp"
#include "in_process_server.hpp"
#include "support/netlab.hpp"

#include <memory>
#include <stdexcept>
#include <string>

namespace guest_test {

struct LabGuestSession {
	// Throws with what failed when the link does not come up.
	LabGuestSession(duetcast_test::NetLab &lab, const MediaFiles &media) : side(lab.exec_prefix(Side::A))
	{
		// The service listens on every address of side a, so the guest reaches it across the lab.
		Account obs, guest;
		lab.run_inside(Side::A, [&] {
			service = std::make_unique<duetcast::testing::TestServer>([](duetcast::Config &config) {
				config.page_dir = DUETCAST_PAGE_FOLDER;
				config.listen_host = "0.0.0.0";
			});
			obs = register_account(service->port(), "lab-obs");
			guest = register_account(service->port(), "lab-guest");
		});
		const std::string port = std::to_string(service->port());
		if (const std::string on = side.ask("on http://127.0.0.1:" + port + "/ " + obs.name + " login");
		    on != "ok")
			throw std::runtime_error("the OBS side did not sign in: " + on);
		Answer created(side.ask("create"));
		if (created.tag != "code")
			throw std::runtime_error("the OBS side made no room");
		browser = std::make_unique<Guest>("http://" + lab.address(Side::A) + ":" + port + "/", media, false,
						  lab.exec_prefix(Side::B));
		browser->join(guest.name, kPassword, created.next<std::string>());
		if (!browser->playing().is_object())
			throw std::runtime_error("the guest shows no picture: " + browser->transcript());
	}

	using Side = duetcast_test::NetLab::Side;
	std::unique_ptr<duetcast::testing::TestServer> service;
	ObsSide side;
	std::unique_ptr<Guest> browser;
};

} // namespace guest_test
