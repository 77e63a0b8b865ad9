// A WebSocket server on 127.0.0.1 built on Boost.Beast, with the behaviours the client is tested
// against. One thread per connection; the destructor shuts every socket down and joins them.
#pragma once

// Asio must be seen exactly as the library sees it, or its inline code differs between the two.
#ifndef BOOST_ASIO_NO_DEPRECATED
#define BOOST_ASIO_NO_DEPRECATED
#endif

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace wstest {

enum class Behaviour {
	Echo,           // sends every message back as it came
	CloseAfterOpen, // completes the handshake and closes at once
	NeverAnswer,    // accepts the TCP connection and never says a word
	IgnoreClose,    // completes the handshake, then reads and drops everything
};

struct TlsFiles {
	std::string certFile;
	std::string keyFile;
};

class TestServer {
public:
	explicit TestServer(Behaviour behaviour, std::optional<TlsFiles> tls = std::nullopt);
	~TestServer();

	unsigned short port() const { return mPort; }
	std::string url(const std::string &host = "127.0.0.1") const;
	int connections() const { return mConnections; }
	// The value of Sec-WebSocket-Protocol in the last handshake.
	std::string lastProtocolHeader() const;

private:
	void acceptLoop();
	void serve(boost::asio::ip::tcp::socket socket);
	template <typename Stream> void run(Stream &ws);

	const Behaviour mBehaviour;
	const bool mSecure;
	boost::asio::io_context mIo;
	boost::asio::ssl::context mTls{boost::asio::ssl::context::tls_server};
	boost::asio::ip::tcp::acceptor mAcceptor{mIo};
	unsigned short mPort = 0;
	std::atomic<bool> mStopping{false};
	std::atomic<int> mConnections{0};

	mutable std::mutex mMutex;
	std::list<int> mFds; // connection sockets to shut down on exit
	std::list<std::thread> mThreads;
	std::string mLastProtocol;
	std::thread mAcceptThread;
};

} // namespace wstest
