// Settings of a peer connection: ICE servers, transport policy, ports and certificates.
#pragma once

#include "common.hpp"

namespace rtc {

struct RTC_CPP_EXPORT IceServer {
	enum class Type { Stun, Turn };
	enum class RelayType { TurnUdp, TurnTcp, TurnTls };

	// Reads "stun:host[:port]", "turn:[user:pass@]host[:port][?transport=udp|tcp]" and
	// "turns:..."; throws std::invalid_argument on anything else.
	IceServer(const string &url);

	// STUN server
	IceServer(string hostname, uint16_t port);
	IceServer(string hostname, string service);

	// TURN server
	IceServer(string hostname, uint16_t port, string username, string password,
		  RelayType relayType = RelayType::TurnUdp);
	IceServer(string hostname, string service, string username, string password,
		  RelayType relayType = RelayType::TurnUdp);

	string hostname;
	uint16_t port;
	Type type;
	string username;
	string password;
	RelayType relayType;
};

enum class CertificateType { Default = 0, Ecdsa = 1, Rsa = 2 };

enum class TransportPolicy { All = 0, Relay = 1 };

struct RTC_CPP_EXPORT Configuration {
	std::vector<IceServer> iceServers;
	optional<string> bindAddress;
	CertificateType certificateType = CertificateType::Default;
	TransportPolicy iceTransportPolicy = TransportPolicy::All;
	bool enableIceTcp = false;
	bool enableIceUdpMux = false;
	bool disableAutoNegotiation = false;
	bool disableAutoGathering = false;
	bool forceMediaTransport = false;
	bool disableFingerprintVerification = false;

	uint16_t portRangeBegin = 1024;
	uint16_t portRangeEnd = 65535;

	optional<size_t> mtu;
	optional<size_t> maxMessageSize;

	// PEM certificate and key to use instead of a fresh self-signed one.
	optional<string> certificatePemFile;
	optional<string> keyPemFile;
	optional<string> keyPemPass;
};

} // namespace rtc
