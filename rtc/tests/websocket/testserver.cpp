/*
 * Accepts connections on a free loopback port and plays one fixed behaviour on each, using
 * blocking calls. The accept thread starts a thread per connection; there serve() picks plain or
 * TLS and run() answers the upgrade request and acts out the behaviour. A mutex guards the lists
 * of descriptors and threads and the last protocol header, which tests read from their own thread.
 */
#include "testserver.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <sys/socket.h>

namespace wstest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

TestServer::TestServer(Behaviour behaviour, std::optional<TlsFiles> tls) : mBehaviour(behaviour), mSecure(bool(tls))
{
	if (tls) {
		mTls.use_certificate_chain_file(tls->certFile);
		mTls.use_private_key_file(tls->keyFile, asio::ssl::context::pem);
	}
	tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
	mAcceptor.open(endpoint.protocol());
	mAcceptor.set_option(tcp::acceptor::reuse_address(true));
	mAcceptor.bind(endpoint);
	mAcceptor.listen();
	mPort = mAcceptor.local_endpoint().port();
	mAcceptThread = std::thread([this] { acceptLoop(); });
}

TestServer::~TestServer()
{
	// Set before the shutdown, so the accept loop finds it when it wakes.
	mStopping = true;
	// shutdown() wakes threads blocked in accept() or read() on these sockets.
	::shutdown(mAcceptor.native_handle(), SHUT_RDWR);
	// Once this thread has ended, nobody adds connections, so the lists below are complete.
	mAcceptThread.join();
	{
		std::lock_guard<std::mutex> lock(mMutex);
		for (int fd : mFds)
			::shutdown(fd, SHUT_RDWR);
	}
	// Joined without the mutex, because a connection thread may still need it in run() to finish.
	for (auto &thread : mThreads)
		thread.join();
}

std::string TestServer::url(const std::string &host) const
{
	return std::string(mSecure ? "wss://" : "ws://") + host + ":" + std::to_string(mPort) + "/path?x=1";
}

std::string TestServer::lastProtocolHeader() const
{
	std::lock_guard<std::mutex> lock(mMutex);
	return mLastProtocol;
}

void TestServer::acceptLoop()
{
	while (!mStopping) {
		tcp::socket socket(mIo);
		beast::error_code ec;
		mAcceptor.accept(socket, ec);
		if (ec || mStopping)
			return;
		++mConnections;
		std::lock_guard<std::mutex> lock(mMutex);
		// The descriptor has to be read before the socket is moved into its thread.
		mFds.push_back(socket.native_handle());
		mThreads.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
	}
}

void TestServer::serve(tcp::socket socket)
{
	beast::error_code ec;
	// Tested before TLS, so a secure server stays silent as well. The loop ends when the client or
	// the destructor closes the connection.
	if (mBehaviour == Behaviour::NeverAnswer) {
		char buffer[1024];
		while (!ec)
			socket.read_some(asio::buffer(buffer), ec);
		return;
	}
	if (mSecure) {
		websocket::stream<beast::ssl_stream<tcp::socket>> ws(std::move(socket), mTls);
		ws.next_layer().handshake(asio::ssl::stream_base::server, ec);
		if (!ec)
			run(ws);
	} else {
		websocket::stream<tcp::socket> ws(std::move(socket));
		run(ws);
	}
}

template <typename Stream> void TestServer::run(Stream &ws)
{
	beast::error_code ec;
	beast::http::request<beast::http::string_body> request;
	beast::flat_buffer buffer;
	// Reading the request here, rather than inside accept(), gives access to its headers.
	beast::http::read(ws.next_layer(), buffer, request, ec);
	if (ec)
		return;
	{
		std::lock_guard<std::mutex> lock(mMutex);
		mLastProtocol = std::string(request[beast::http::field::sec_websocket_protocol]);
	}
	ws.accept(request, ec);
	if (ec)
		return;

	switch (mBehaviour) {
	case Behaviour::Echo:
		while (true) {
			beast::flat_buffer message;
			ws.read(message, ec);
			if (ec)
				return;
			// Makes the reply text or binary to match the message just read.
			ws.text(ws.got_text());
			ws.write(message.data(), ec);
			if (ec)
				return;
		}
	case Behaviour::CloseAfterOpen:
		ws.close(websocket::close_code::going_away, ec);
		while (!ec) {
			beast::flat_buffer message;
			ws.read(message, ec);
		}
		return;
	case Behaviour::IgnoreClose:
	default: {
		char sink[1024];
		// Reads beneath the WebSocket layer, so Beast never sees the close frame and sends no
		// answer to it.
		while (!ec)
			beast::get_lowest_layer(ws).read_some(asio::buffer(sink), ec);
		return;
	}
	}
}

} // namespace wstest
