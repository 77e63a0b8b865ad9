#pragma once

#include "child_process.hpp"
#include "in_process_server.hpp"

#include <memory>

#include <cstdint>
#include <string>

namespace duetcast::testing {

// Debian's coturn on 127.0.0.1 with use-auth-secret, started for one test and stopped after it.
class Coturn {
public:
	// relay_ip: the address relayed traffic leaves from. Another loopback address than the
	// clients' own (127.0.0.1) keeps them from reaching each other's host ports through the relay,
	// so two clients that know only relay candidates really meet relay to relay.
	explicit Coturn(const std::string &secret, const std::string &relay_ip = "127.0.0.1");
	~Coturn();

	std::uint16_t port() const { return port_; }
	bool running() const;
	// A TURN Allocate over UDP with the long-term credential mechanism.
	// Returns 0 when the allocation succeeded, else the STUN error code (401, 438, ...), or -1 on no answer.
	int allocate(const std::string &username, const std::string &password) const;

private:
	TempDir dir_;
	std::uint16_t port_ = 0;
	std::unique_ptr<ChildProcess> child_;
};

// A free port on 127.0.0.1 for UDP or TCP, found by binding to port 0.
std::uint16_t free_port(bool udp);
// A free TCP port on 127.0.0.1 below the kernel's range of ephemeral ports. A service stopped on an
// ephemeral port may find it taken when it starts again: a client's connection to a free port of
// that range on loopback can end up connected to itself.
std::uint16_t restartable_port();

} // namespace duetcast::testing
