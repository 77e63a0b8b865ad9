/*
 * Turns a socket's peer address and a forwarded header into one client address, and that address
 * into the keys that limits count by. Text goes through one parser that drops surrounding blanks
 * and turns IPv4-mapped IPv6 into IPv4, so both spellings of an address compare equal. The proxy
 * list is filled in the constructor; the lookups afterwards just read it.
 */
#include "client_address.hpp"

#include "config.hpp"

#include <algorithm>

namespace net = boost::asio;

namespace duetcast {
namespace {

std::string_view trimmed(std::string_view s)
{
	while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
		s.remove_prefix(1);
	while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
		s.remove_suffix(1);
	return s;
}

// IPv4-mapped IPv6 addresses (::ffff:a.b.c.d, as a dual-stack socket reports them) as IPv4.
net::ip::address unmapped(const net::ip::address &address)
{
	if (address.is_v6() && address.to_v6().is_v4_mapped())
		return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
	return address;
}

bool parse(std::string_view text, net::ip::address &out)
{
	boost::system::error_code ec;
	out = net::ip::make_address(std::string(trimmed(text)), ec);
	if (!ec)
		out = unmapped(out);
	return !ec;
}

// Compares byte by byte and masks the last one: for /20 the third byte has 4 bits left to take, so
// its mask is 0xF0. Prefix 0 compares nothing and matches every address of the same family.
bool same_prefix(const net::ip::address &a, const net::ip::address &b, unsigned prefix)
{
	if (a.is_v4() != b.is_v4())
		return false;
	const auto bytes = [](const net::ip::address &x) {
		std::vector<unsigned char> v;
		if (x.is_v4()) {
			const auto b4 = x.to_v4().to_bytes();
			v.assign(b4.begin(), b4.end());
		} else {
			const auto b6 = x.to_v6().to_bytes();
			v.assign(b6.begin(), b6.end());
		}
		return v;
	};
	const auto x = bytes(a), y = bytes(b);
	for (unsigned bit = 0; bit < prefix && bit < x.size() * 8; bit += 8) {
		const unsigned take = std::min(8u, prefix - bit);
		const unsigned mask = (0xFFu << (8 - take)) & 0xFFu;
		if ((x[bit / 8] & mask) != (y[bit / 8] & mask))
			return false;
	}
	return true;
}

} // namespace

ClientAddress::ClientAddress(const std::vector<std::string> &trusted_proxies)
{
	for (const auto &entry : trusted_proxies) {
		const auto slash = entry.find('/');
		Network network{{}, 0};
		if (!parse(std::string_view(entry).substr(0, slash), network.base))
			throw ConfigError("trusted-proxy must be an address or address/prefix, got " + entry);
		const unsigned bits = network.base.is_v4() ? 32 : 128;
		network.prefix = bits;
		if (slash != std::string::npos) {
			try {
				std::size_t used = 0;
				const int prefix = std::stoi(entry.substr(slash + 1), &used);
				// stoi stops at the first character it cannot use, so the length check refuses
				// "24x"; this throw lands in the same handler as stoi's own failures.
				if (used != entry.size() - slash - 1 || prefix < 0 || prefix > static_cast<int>(bits))
					throw std::out_of_range("prefix");
				network.prefix = static_cast<unsigned>(prefix);
			} catch (const std::exception &) {
				throw ConfigError("trusted-proxy must be an address or address/prefix, got " + entry);
			}
		}
		proxies_.push_back(network);
	}
}

bool ClientAddress::trusted(const net::ip::address &address) const
{
	return std::any_of(proxies_.begin(), proxies_.end(),
			   [&](const Network &n) { return same_prefix(n.base, address, n.prefix); });
}

bool ClientAddress::is_trusted_proxy(const std::string &peer) const
{
	net::ip::address address;
	return parse(peer, address) && trusted(address);
}

std::string ClientAddress::resolve(const std::string &peer, std::string_view forwarded) const
{
	net::ip::address address;
	if (!parse(peer, address))
		return peer;
	if (!trusted(address))
		return address.to_string();
	// Walks the header from its right end, cutting off one entry per round. With proxy2 trusted,
	// "forged, client, proxy2" passes proxy2 and stops at client, so forged is not looked at. If
	// all entries are trusted, the leftmost is the result; an empty header leaves the peer.
	while (!forwarded.empty()) {
		const auto comma = forwarded.rfind(',');
		const std::string_view entry =
			comma == std::string_view::npos ? forwarded : forwarded.substr(comma + 1);
		forwarded = comma == std::string_view::npos ? std::string_view() : forwarded.substr(0, comma);
		net::ip::address named;
		// Garbage in the header cannot be traced further back: the proxy itself is then the client.
		if (!parse(entry, named))
			break;
		address = named;
		if (!trusted(named))
			break;
	}
	return address.to_string();
}

std::string ClientAddress::group(const std::string &address)
{
	return networks(address).front();
}

std::vector<std::string> ClientAddress::networks(const std::string &address)
{
	net::ip::address parsed;
	// Text that is no address becomes its own key, so there is at least one entry for group() to
	// take.
	if (!parse(address, parsed))
		return {address};
	if (parsed.is_v4())
		return {parsed.to_string()};
	std::vector<std::string> out;
	for (const unsigned prefix : {64u, 56u, 48u}) {
		auto bytes = parsed.to_v6().to_bytes();
		// The three prefixes are whole bytes: /56 keeps bytes 0 to 6 and zeroes 7 to 15.
		std::fill(bytes.begin() + prefix / 8, bytes.end(), 0);
		out.push_back(net::ip::address_v6(bytes).to_string() + "/" + std::to_string(prefix));
	}
	return out;
}

} // namespace duetcast
