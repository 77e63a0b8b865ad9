/*
 * Gives tests blocking clients for a server on loopback. The HTTP and raw helpers each start a
 * chain of callbacks on a local io_context and run it until the chain ends or its deadline cuts it
 * off, so captured locals outlive the callbacks. WsClient does its handshake on the caller's
 * thread and then moves the loop to a thread of its own. Sends are posted to that loop, while
 * received frames and the closed state come back under a mutex with a condition variable.
 */
#include "clients.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <future>
#include <thread>

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace duetcast::testing {
namespace {

tcp::endpoint loopback(std::uint16_t port)
{
	return {net::ip::make_address("127.0.0.1"), port};
}

} // namespace

std::string HttpReply::message() const
{
	// A missing or non-string message gives an empty string, so tests can compare without checking
	// the shape first.
	if (!json.is_object() || !json.as_object().contains("message") || !json.at("message").is_string())
		return {};
	return std::string(json.at("message").as_string());
}

HttpReply http(std::uint16_t port, const std::string &method, const std::string &target, const std::string &body,
	       const std::string &bearer)
{
	return http_with(port, method, target, body, bearer, {});
}

HttpReply http_with(std::uint16_t port, const std::string &method, const std::string &target, const std::string &body,
		    const std::string &bearer, const std::map<std::string, std::string> &headers)
{
	net::io_context io;
	beast::tcp_stream stream(io);
	// Set once, so the 5 seconds cover connecting, writing and reading together.
	stream.expires_after(5s);
	http::request<http::string_body> request{http::string_to_verb(method), target, 11};
	request.set(http::field::host, "127.0.0.1");
	request.set(http::field::content_type, "application/json");
	if (!bearer.empty())
		request.set(http::field::authorization, "Bearer " + bearer);
	// Applied after the defaults so that the caller's values win. prepare_payload() runs later
	// still, so for a request with a body it sets Content-Length over any given here.
	for (const auto &[name, value] : headers) {
		if (value.empty())
			request.erase(name);
		else
			request.set(name, value);
	}
	request.body() = body;
	request.prepare_payload();

	HttpReply reply;
	http::response_parser<http::string_body> parser;
	parser.body_limit(16 * 1024 * 1024);
	beast::flat_buffer buffer;
	stream.async_connect(loopback(port), [&](beast::error_code ec) {
		if (ec)
			return;
		http::async_write(stream, request, [&](beast::error_code ec, std::size_t) {
			if (ec)
				return;
			http::async_read(stream, buffer, parser, [](beast::error_code, std::size_t) {});
		});
	});
	io.run();
	// A failure at any step leaves the parser unfinished, and the caller sees status 0.
	if (!parser.is_done())
		return reply;
	auto response = parser.release();
	reply.status = response.result_int();
	reply.body = response.body();
	// Names keep the case the server sent, and a repeated header keeps only its last value.
	for (const auto &field : response)
		reply.headers[std::string(field.name_string())] = std::string(field.value());
	boost::json::error_code ec;
	reply.json = boost::json::parse(reply.body, ec);
	if (ec)
		reply.json = nullptr;
	return reply;
}

std::string raw_exchange(std::uint16_t port, const std::string &bytes, std::chrono::milliseconds wait)
{
	net::io_context io;
	beast::tcp_stream stream(io);
	// One deadline for the whole exchange. Running out of time is not reported: what arrived until
	// then is returned.
	stream.expires_after(wait);
	std::string received;
	std::array<char, 4096> chunk;
	std::function<void()> read_more = [&] {
		stream.async_read_some(net::buffer(chunk), [&](beast::error_code ec, std::size_t n) {
			received.append(chunk.data(), n);
			if (!ec)
				read_more();
		});
	};
	stream.async_connect(loopback(port), [&](beast::error_code ec) {
		if (ec)
			return;
		// A write error is ignored on purpose of reading on: the server may have answered before
		// it stopped taking bytes.
		net::async_write(stream, net::buffer(bytes), [&](beast::error_code, std::size_t) { read_more(); });
	});
	io.run();
	return received;
}

struct WsClient::Impl {
	net::io_context io;
	websocket::stream<beast::tcp_stream> ws{io};
	std::thread thread;
	beast::flat_buffer buffer;
	std::mutex mutex;
	std::condition_variable changed;
	std::deque<std::string> frames;
	bool closed = false;
	std::string close_reason;
	std::deque<std::pair<std::string, bool>> outbox;
	bool writing = false;

	void read()
	{
		ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
			std::lock_guard<std::mutex> lock(mutex);
			if (ec) {
				closed = true;
				// Holds the reason from the server's close frame; it is empty if the connection
				// broke without one.
				close_reason = std::string(ws.reason().reason.c_str());
				changed.notify_all();
				return;
			}
			frames.push_back(beast::buffers_to_string(buffer.data()));
			buffer.consume(buffer.size());
			changed.notify_all();
			// Called with the mutex held, which cannot deadlock: Asio never runs the handler from
			// inside the call that starts the operation.
			read();
		});
	}

	void write_next()
	{
		if (outbox.empty()) {
			writing = false;
			return;
		}
		writing = true;
		ws.text(outbox.front().second);
		// The text must stay at the front until the write completes, since the buffer refers to
		// it. Errors are not examined, so after a failure the remaining entries drain the same
		// way.
		ws.async_write(net::buffer(outbox.front().first), [this](beast::error_code, std::size_t) {
			outbox.pop_front();
			write_next();
		});
	}

	void queue(std::string bytes, bool text)
	{
		// outbox and writing are used only by handlers of this loop, so they need no mutex.
		net::post(io, [this, bytes = std::move(bytes), text]() mutable {
			outbox.emplace_back(std::move(bytes), text);
			if (!writing)
				write_next();
		});
	}
};

WsClient::WsClient() : impl_(std::make_unique<Impl>()) {}

WsClient::~WsClient()
{
	close();
}

unsigned WsClient::connect(std::uint16_t port, const std::string &target)
{
	auto &ws = impl_->ws;
	beast::get_lowest_layer(ws).expires_after(5s);
	websocket::response_type response;
	unsigned status = 0;
	beast::get_lowest_layer(ws).async_connect(loopback(port), [&](beast::error_code ec) {
		if (ec)
			return;
		ws.async_handshake(response, "127.0.0.1", target, [&](beast::error_code ec) {
			// Taken before the error check because a refused upgrade is an error too, yet carries
			// the server's status, such as 401. If connecting fails, status stays 0 and the loop
			// below ends for want of work.
			status = response.result_int();
			if (ec)
				return;
			beast::get_lowest_layer(ws).expires_never();
			ws.read_message_max(8 * 1024 * 1024);
			impl_->read();
		});
	});
	// Run the handshake here, then hand the loop to the client's own thread.
	while (status == 0 && impl_->io.run_one() > 0) {
	}
	if (status != 101)
		return status;
	impl_->thread = std::thread([this] {
		// Without the guard run() would return once the connection ends, and anything posted
		// afterwards would never run.
		auto guard = net::make_work_guard(impl_->io);
		impl_->io.run();
	});
	return status;
}

void WsClient::send(const std::string &text)
{
	impl_->queue(text, true);
}

void WsClient::send_binary(const std::string &bytes)
{
	impl_->queue(bytes, false);
}

std::optional<std::string> WsClient::receive(std::chrono::milliseconds wait)
{
	// Frames that arrived before a close are still handed out; nullopt means a time-out, or closed
	// with nothing left.
	std::unique_lock<std::mutex> lock(impl_->mutex);
	if (!impl_->changed.wait_for(lock, wait, [&] { return !impl_->frames.empty() || impl_->closed; }) ||
	    impl_->frames.empty())
		return std::nullopt;
	std::string frame = std::move(impl_->frames.front());
	impl_->frames.pop_front();
	return frame;
}

std::optional<boost::json::value> WsClient::receive_json(std::chrono::milliseconds wait)
{
	auto frame = receive(wait);
	if (!frame)
		return std::nullopt;
	// Text that is not JSON throws here, unlike the time-out, which gives nullopt.
	return boost::json::parse(*frame);
}

std::optional<std::string> WsClient::wait_closed(std::chrono::milliseconds wait)
{
	std::unique_lock<std::mutex> lock(impl_->mutex);
	if (!impl_->changed.wait_for(lock, wait, [&] { return impl_->closed; }))
		return std::nullopt;
	return impl_->close_reason;
}

void WsClient::close()
{
	// There is no thread if the handshake failed or close() has already run, so the destructor can
	// follow an explicit close.
	if (!impl_->thread.joinable())
		return;
	net::post(impl_->io,
		  [this] { impl_->ws.async_close(websocket::close_code::normal, [](beast::error_code) {}); });
	{
		// Bounded: a server that never answers the close must not hang the test.
		std::unique_lock<std::mutex> lock(impl_->mutex);
		impl_->changed.wait_for(lock, 2s, [&] { return impl_->closed; });
	}
	// stop() overrides the work guard, and the join must finish before impl_ is destroyed, because
	// the thread still uses it.
	impl_->io.stop();
	impl_->thread.join();
}

} // namespace duetcast::testing
