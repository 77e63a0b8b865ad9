#include "coturn.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include <poll.h>

namespace net = boost::asio;
using udp = net::ip::udp;

namespace duetcast::testing {
namespace {

constexpr std::uint32_t magic_cookie = 0x2112A442;
constexpr std::uint16_t allocate_request = 0x0003;
constexpr std::uint16_t allocate_success = 0x0103;
constexpr std::uint16_t attr_username = 0x0006, attr_integrity = 0x0008, attr_error = 0x0009, attr_realm = 0x0014,
			attr_nonce = 0x0015, attr_transport = 0x0019;

// A STUN message under construction (RFC 5389); attributes are padded to four bytes.
struct StunMessage {
	std::vector<std::uint8_t> bytes;

	explicit StunMessage(std::uint16_t type)
	{
		put16(type);
		put16(0);
		put32(magic_cookie);
		for (int i = 0; i < 12; ++i)
			bytes.push_back(static_cast<std::uint8_t>(std::rand()));
	}
	void put16(std::uint16_t v)
	{
		bytes.push_back(v >> 8);
		bytes.push_back(v & 0xff);
	}
	void put32(std::uint32_t v)
	{
		put16(v >> 16);
		put16(v & 0xffff);
	}
	void attribute(std::uint16_t type, const std::string &value)
	{
		put16(type);
		put16(static_cast<std::uint16_t>(value.size()));
		bytes.insert(bytes.end(), value.begin(), value.end());
		while (bytes.size() % 4)
			bytes.push_back(0);
		set_length(bytes.size() - 20);
	}
	void set_length(std::size_t length)
	{
		bytes[2] = static_cast<std::uint8_t>(length >> 8);
		bytes[3] = static_cast<std::uint8_t>(length & 0xff);
	}
	// MESSAGE-INTEGRITY: HMAC-SHA1 keyed with MD5(username:realm:password) over the message so far,
	// its length already counting the integrity attribute.
	void sign(const std::string &key)
	{
		set_length(bytes.size() - 20 + 24);
		unsigned char mac[EVP_MAX_MD_SIZE];
		unsigned int mac_len = 0;
		HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), bytes.data(), bytes.size(), mac, &mac_len);
		attribute(attr_integrity, std::string(reinterpret_cast<char *>(mac), mac_len));
	}
};

struct StunReply {
	std::uint16_t type = 0;
	int error = 0;
	std::string realm, nonce;
};

std::optional<StunReply> parse(const std::uint8_t *p, std::size_t n)
{
	if (n < 20)
		return std::nullopt;
	StunReply reply;
	reply.type = static_cast<std::uint16_t>(p[0] << 8 | p[1]);
	for (std::size_t at = 20; at + 4 <= n;) {
		const std::uint16_t type = static_cast<std::uint16_t>(p[at] << 8 | p[at + 1]);
		const std::size_t len = static_cast<std::size_t>(p[at + 2] << 8 | p[at + 3]);
		if (at + 4 + len > n)
			break;
		const std::string value(reinterpret_cast<const char *>(p + at + 4), len);
		if (type == attr_error && len >= 4)
			reply.error = (p[at + 6] & 0x7) * 100 + p[at + 7];
		else if (type == attr_realm)
			reply.realm = value;
		else if (type == attr_nonce)
			reply.nonce = value;
		at += 4 + ((len + 3) & ~std::size_t(3));
	}
	return reply;
}

std::string md5(const std::string &text)
{
	unsigned char digest[EVP_MAX_MD_SIZE];
	unsigned int len = 0;
	EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
	return std::string(reinterpret_cast<char *>(digest), len);
}

std::optional<StunReply> exchange(udp::socket &socket, const udp::endpoint &server, const StunMessage &message)
{
	for (int attempt = 0; attempt < 5; ++attempt) {
		socket.send_to(net::buffer(message.bytes), server);
		pollfd ready{socket.native_handle(), POLLIN, 0};
		if (poll(&ready, 1, 200) != 1)
			continue;
		std::array<std::uint8_t, 2048> in;
		udp::endpoint from;
		boost::system::error_code ec;
		const std::size_t n = socket.receive_from(net::buffer(in), from, 0, ec);
		if (!ec)
			return parse(in.data(), n);
	}
	return std::nullopt;
}

} // namespace

std::uint16_t free_port(bool udp_port)
{
	net::io_context io;
	if (udp_port) {
		udp::socket s(io, udp::endpoint(net::ip::make_address("127.0.0.1"), 0));
		return s.local_endpoint().port();
	}
	net::ip::tcp::acceptor a(io, net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
	return a.local_endpoint().port();
}

std::uint16_t restartable_port()
{
	unsigned ephemeral_low = 32768;
	std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral_low;
	const unsigned low = 10000, high = std::max(low + 1000, ephemeral_low);
	std::mt19937 random(std::random_device{}());
	net::io_context io;
	for (int attempt = 0; attempt < 200; ++attempt) {
		const auto port = static_cast<std::uint16_t>(low + random() % (high - low));
		boost::system::error_code error;
		net::ip::tcp::acceptor acceptor(io);
		acceptor.open(net::ip::tcp::v4(), error);
		if (!error)
			acceptor.bind(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), port), error);
		if (!error)
			return port;
	}
	return free_port(false);
}

Coturn::Coturn(const std::string &secret, const std::string &relay_ip)
{
	port_ = free_port(true);
	const std::uint16_t relay = free_port(true);
	const auto conf = dir_.path() / "turnserver.conf";
	std::ofstream(conf) << "listening-ip=127.0.0.1\nrelay-ip=" << relay_ip << "\nlistening-port=" << port_
			    << "\nmin-port=" << relay << "\nmax-port=" << relay + 50
			    << "\nuse-auth-secret\nstatic-auth-secret=" << secret
			    << "\nrealm=duetcast.test\nno-tls\nno-dtls\nno-cli\nfingerprint\nallow-loopback-peers\n"
			       "no-tcp-relay\nlog-file=stdout\nsimple-log\nuserdb="
			    << (dir_.path() / "turndb").string() << "\npidfile=" << (dir_.path() / "turn.pid").string()
			    << "\n";
	child_ = std::make_unique<ChildProcess>("turnserver", std::vector<std::string>{"-c", conf.string()},
						(dir_.path() / "turn.log").string());
	// Ready once it answers a STUN request at all.
	for (int i = 0; i < 50; ++i) {
		if (allocate("probe", "probe") != -1)
			return;
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
	}
}

Coturn::~Coturn() = default;

bool Coturn::running() const
{
	return child_->running();
}

int Coturn::allocate(const std::string &username, const std::string &password) const
{
	net::io_context io;
	udp::socket socket(io, udp::endpoint(net::ip::make_address("127.0.0.1"), 0));
	const udp::endpoint server(net::ip::make_address("127.0.0.1"), port_);
	const std::string udp_transport("\x11\0\0\0", 4);

	StunMessage first(allocate_request);
	first.attribute(attr_transport, udp_transport);
	const auto challenge = exchange(socket, server, first);
	if (!challenge)
		return -1;
	if (challenge->type == allocate_success)
		return 0;
	if (challenge->error != 401 || challenge->realm.empty())
		return challenge->error;

	StunMessage second(allocate_request);
	second.attribute(attr_transport, udp_transport);
	second.attribute(attr_username, username);
	second.attribute(attr_realm, challenge->realm);
	second.attribute(attr_nonce, challenge->nonce);
	second.sign(md5(username + ":" + challenge->realm + ":" + password));
	const auto answer = exchange(socket, server, second);
	if (!answer)
		return -1;
	return answer->type == allocate_success ? 0 : answer->error;
}

} // namespace duetcast::testing
