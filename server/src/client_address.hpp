#pragma once

#include <boost/asio/ip/address.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace duetcast {

// Where a request really comes from: the socket's peer, or, when that peer is a trusted
// reverse proxy, the client the proxy names in its header.
class ClientAddress {
public:
	// Throws ConfigError for a proxy entry that is neither an address nor address/prefix.
	explicit ClientAddress(const std::vector<std::string> &trusted_proxies);

	// `forwarded` is the proxy's header ("client, proxy1, proxy2"); the rightmost entry that is not
	// itself a trusted proxy is the client, since only those entries were written by proxies we trust.
	std::string resolve(const std::string &peer, std::string_view forwarded) const;
	// Whether the socket's peer is one of the trusted proxies.
	bool is_trusted_proxy(const std::string &peer) const;

	// The key rate limits and connection caps count by: an IPv6 client owns at least a /64, so
	// it counts as that whole network; IPv4-mapped addresses count as the IPv4 address.
	static std::string group(const std::string &address);
	// The networks rate limits charge besides: for IPv6 the client's /64 (as group() names it),
	// /56 and /48, narrowest first; for IPv4 the address alone.
	static std::vector<std::string> networks(const std::string &address);

private:
	struct Network {
		boost::asio::ip::address base;
		unsigned prefix;
	};
	bool trusted(const boost::asio::ip::address &address) const;

	std::vector<Network> proxies_;
};

} // namespace duetcast
