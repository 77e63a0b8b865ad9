/*
 * Runs a private coturn on loopback for a test and makes the time-limited credentials it accepts.
 * The constructor writes a configuration into a fresh temporary folder, starts the server and
 * returns once its port accepts connections. The server and credentials share one secret, so no
 * user has to be registered.
 */
#include "turnserver.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

namespace peertest {

namespace {

const char *kSecret = "rtc-test-secret-0123456789";

// Probes with a TCP connection, as a UDP port would not confirm that anyone listens.
bool listening(uint16_t port)
{
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in addr{};
	addr.sin_family = AF_INET;
	addr.sin_port = htons(port);
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
	close(fd);
	return ok;
}

} // namespace

TurnServer::TurnServer()
{
	// mkdtemp writes the chosen name into this array, so it cannot be a string literal.
	char dirTemplate[] = "/tmp/rtc-turn-XXXXXX";
	if (!mkdtemp(dirTemplate))
		throw std::runtime_error("mkdtemp failed");
	mDir = dirTemplate;
	std::mt19937 random(std::random_device{}());
	mPort = uint16_t(std::uniform_int_distribution<int>(20000, 29999)(random));
	std::ofstream conf(mDir + "/turnserver.conf");
	conf << "listening-ip=127.0.0.1\nrelay-ip=127.0.0.1\nlistening-port=" << mPort << "\n"
	     << "min-port=" << mPort + 10000 << "\nmax-port=" << mPort + 10200 << "\n"
	     << "use-auth-secret\nstatic-auth-secret=" << kSecret << "\nrealm=rtc.test\n"
	     << "no-tls\nno-dtls\nno-cli\nfingerprint\nallow-loopback-peers\nlog-file=stdout\nsimple-log\n"
	     << "userdb=" << mDir << "/turndb\npidfile=" << mDir << "/turnserver.pid\n";
	// Closing flushes the file before the server reads it.
	conf.close();
	mProcess = std::make_unique<ChildProcess>(
		std::vector<std::string>{"/usr/bin/turnserver", "-c", mDir + "/turnserver.conf"});
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
	while (!listening(mPort)) {
		if (std::chrono::steady_clock::now() > deadline)
			throw std::runtime_error("coturn did not start listening");
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
	}
}

TurnServer::~TurnServer()
{
	// The server must be gone before its folder is removed.
	mProcess.reset();
	std::string command = "rm -rf '" + mDir + "'";
	if (std::system(command.c_str()) != 0) {
		// leaving a temporary folder behind is harmless
	}
}

std::pair<std::string, std::string> TurnServer::credentials(const std::string &user, long lifetimeSeconds) const
{
	// The expiry is part of the signed name: at time 1000000, a lifetime of 60 for alice gives
	// "1000060:alice".
	std::string username = std::to_string(long(std::time(nullptr)) + lifetimeSeconds) + ":" + user;
	unsigned char digest[EVP_MAX_MD_SIZE];
	unsigned int size = 0;
	HMAC(EVP_sha1(), kSecret, int(std::char_traits<char>::length(kSecret)),
	     reinterpret_cast<const unsigned char *>(username.data()), username.size(), digest, &size);
	// SHA-1 gives 20 bytes, so 4 * 7 + 1 = 29: 28 Base64 characters and the terminating null,
	// which the resize drops.
	std::string password(4 * ((size + 2) / 3) + 1, '\0');
	int written = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(password.data()), digest, int(size));
	password.resize(size_t(written));
	return {username, password};
}

} // namespace peertest
