// Two sessions that register with a service, meet in one room and negotiate their transports,
// shared by the negotiation tests and the measurement.
#pragma once

#include "session-test-support.hpp"

#include "signaling-proxy.hpp"
#include "transport-test-support.hpp"

#include <memory>
#include <string>

namespace korvan::test {

// One side: a switched-on session with its signals, its received frames and the offers it sent.
struct Side {
	explicit Side(const std::string &base_url);

	// Registers name and waits for "Zalogowano"; false on time-out.
	bool register_as(const QString &name);
	bool connected() const { return log.count("status: connected") > 0; }

	// Declared before the session, so they outlive the transport that may still deliver into them.
	Recorder<EncodedFrame> video;
	Recorder<EncodedFrame> audio;
	DuetcastSession session{nullptr};
	SignalLog log{session};
};

// Which side makes the offer: the one whose id orders first, whichever created the room.
enum class Creator { Offerer, Answerer };

struct Meeting {
	std::unique_ptr<Side> creator;
	std::unique_ptr<Side> joiner;
	Side *offerer = nullptr;
	std::string invite_code;
};

// Registers two users, lets the one chosen by `creator` create a room and the other join it
// with the code typed in lower case between spaces. Stops at the join request; empty on failure.
std::unique_ptr<Meeting> meet(const std::string &base_url, Creator creator);

// Offers that went through the proxy to the user with this id, that is, the other side's offers.
size_t offers_to(const SignalingProxy &proxy, const QString &addressee);

} // namespace korvan::test
