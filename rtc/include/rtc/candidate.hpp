// One ICE candidate as it travels through signalling ("candidate:..." plus the mid it belongs to).
#pragma once

#include "common.hpp"

#include <ostream>

namespace rtc {

class RTC_CPP_EXPORT Candidate {
public:
	enum class Family { Unresolved, Ipv4, Ipv6 };
	enum class Type { Unknown, Host, ServerReflexive, PeerReflexive, Relayed };
	enum class TransportType { Unknown, Udp, TcpActive, TcpPassive, TcpSo, TcpUnknown };

	Candidate();
	// Accepts "candidate:...", "a=candidate:..." and the bare attribute value; throws
	// std::invalid_argument when the text is not a candidate.
	Candidate(string candidate);
	Candidate(string candidate, string mid);

	void hintMid(string mid);

	Type type() const;
	TransportType transportType() const;
	uint32_t priority() const;
	string foundation() const;
	uint32_t component() const;
	// The candidate line without the "a=" prefix, e.g. "candidate:1 1 UDP 2122 127.0.0.1 5000 typ host".
	string candidate() const;
	string mid() const;
	operator string() const;

	bool isResolved() const;
	Family family() const;
	optional<string> address() const;
	optional<uint16_t> port() const;

	bool operator==(const Candidate &other) const;
	bool operator!=(const Candidate &other) const;

private:
	void parse(string_view text);

	string mFoundation;
	uint32_t mComponent = 1;
	uint32_t mPriority = 0;
	string mTransport;
	string mAddress;
	uint16_t mPort = 0;
	string mTypeString;
	string mTail; // "raddr ..."/"tcptype ..." and extensions, kept verbatim
	Type mType = Type::Unknown;
	TransportType mTransportType = TransportType::Unknown;
	Family mFamily = Family::Unresolved;
	string mMid;
};

RTC_CPP_EXPORT std::ostream &operator<<(std::ostream &out, const Candidate &candidate);

} // namespace rtc
