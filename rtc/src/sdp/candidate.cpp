#include "rtc/candidate.hpp"

#include "sdp/textparse.hpp"

#include <arpa/inet.h>
#include <sstream>
#include <stdexcept>

namespace rtc {

using impl::parseNumber;
using impl::split;
using impl::startsWith;
using impl::trim;

Candidate::Candidate() = default;

Candidate::Candidate(string candidate)
{
	parse(candidate);
}

Candidate::Candidate(string candidate, string mid) : mMid(std::move(mid))
{
	parse(candidate);
}

void Candidate::parse(string_view text)
{
	text = trim(text);
	if (startsWith(text, "a="))
		text.remove_prefix(2);
	if (startsWith(text, "candidate:"))
		text.remove_prefix(10);
	auto fields = split(text, ' ');
	if (fields.size() < 8 || fields[6] != "typ")
		throw std::invalid_argument("Invalid ICE candidate: \"" + string(text) + "\"");

	mFoundation = string(fields[0]);
	mComponent = parseNumber<uint32_t>(fields[1], "candidate component");
	mTransport = string(fields[2]);
	mPriority = parseNumber<uint32_t>(fields[3], "candidate priority");
	mAddress = string(fields[4]);
	mPort = parseNumber<uint16_t>(fields[5], "candidate port");
	mTypeString = string(fields[7]);
	if (mFoundation.empty() || mFoundation.size() > 32 || mAddress.empty())
		throw std::invalid_argument("Invalid ICE candidate: \"" + string(text) + "\"");

	mTail.clear();
	for (size_t i = 8; i < fields.size(); ++i) {
		mTail += ' ';
		mTail += fields[i];
	}

	if (mTypeString == "host")
		mType = Type::Host;
	else if (mTypeString == "srflx")
		mType = Type::ServerReflexive;
	else if (mTypeString == "prflx")
		mType = Type::PeerReflexive;
	else if (mTypeString == "relay")
		mType = Type::Relayed;
	else
		mType = Type::Unknown;

	string transport = mTransport;
	for (auto &c : transport)
		c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
	if (transport == "UDP") {
		mTransportType = TransportType::Udp;
	} else if (transport == "TCP") {
		mTransportType = TransportType::TcpUnknown;
		auto pos = mTail.find("tcptype ");
		if (pos != string::npos) {
			string_view tcptype = string_view(mTail).substr(pos + 8);
			tcptype = tcptype.substr(0, tcptype.find(' '));
			if (tcptype == "active")
				mTransportType = TransportType::TcpActive;
			else if (tcptype == "passive")
				mTransportType = TransportType::TcpPassive;
			else if (tcptype == "so")
				mTransportType = TransportType::TcpSo;
		}
	} else {
		mTransportType = TransportType::Unknown;
	}

	in6_addr addr6;
	in_addr addr4;
	if (inet_pton(AF_INET, mAddress.c_str(), &addr4) == 1)
		mFamily = Family::Ipv4;
	else if (inet_pton(AF_INET6, mAddress.c_str(), &addr6) == 1)
		mFamily = Family::Ipv6;
	else
		mFamily = Family::Unresolved; // host name or mDNS name
}

void Candidate::hintMid(string mid)
{
	if (mMid.empty())
		mMid = std::move(mid);
}

Candidate::Type Candidate::type() const
{
	return mType;
}

Candidate::TransportType Candidate::transportType() const
{
	return mTransportType;
}

uint32_t Candidate::priority() const
{
	return mPriority;
}

string Candidate::foundation() const
{
	return mFoundation;
}

uint32_t Candidate::component() const
{
	return mComponent;
}

string Candidate::candidate() const
{
	if (mFoundation.empty())
		return {};
	std::ostringstream out;
	out << "candidate:" << mFoundation << ' ' << mComponent << ' ' << mTransport << ' ' << mPriority << ' '
	    << mAddress << ' ' << mPort << " typ " << mTypeString << mTail;
	return out.str();
}

string Candidate::mid() const
{
	return mMid;
}

Candidate::operator string() const
{
	return candidate();
}

bool Candidate::isResolved() const
{
	return mFamily != Family::Unresolved;
}

Candidate::Family Candidate::family() const
{
	return mFamily;
}

optional<string> Candidate::address() const
{
	return isResolved() ? optional<string>(mAddress) : nullopt;
}

optional<uint16_t> Candidate::port() const
{
	return isResolved() ? optional<uint16_t>(mPort) : nullopt;
}

bool Candidate::operator==(const Candidate &other) const
{
	return mFoundation == other.mFoundation && mComponent == other.mComponent && mAddress == other.mAddress &&
	       mPort == other.mPort && mTransport == other.mTransport && mTypeString == other.mTypeString;
}

bool Candidate::operator!=(const Candidate &other) const
{
	return !(*this == other);
}

std::ostream &operator<<(std::ostream &out, const Candidate &candidate)
{
	return out << candidate.candidate();
}

} // namespace rtc
