/*
 * Serves canned HTTP replies and plays a script over WebSocket, with one thread accepting and one
 * more per connection. A connection begins as HTTP and may answer several requests; an upgrade
 * hands its socket to a WebSocket stream for the rest of its life. The connection threads record
 * what they receive under the mutex, and the getters return copies taken under the same mutex, so
 * a test can look while traffic runs. The replies are fixed before the accept thread starts and
 * are therefore read without the lock.
 */
#include "scripted-service.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <cctype>

namespace korvan::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

std::map<std::string, CannedReply> ScriptedService::default_replies(const std::string &user_id)
{
	const std::string me = R"({"id":")" + user_id + R"(","username":"ja","online":true})";
	const std::string room =
		R"({"room_token":"room-token-1","room":{"invite_code":"ABC234","members":[)" + me + "]}}";
	return {
		{"/api/login",
		 {200, R"({"access_token":"access-1","user":{"id":")" + user_id + R"(","username":"ja"}})"}},
		{"/api/register",
		 {200, R"({"access_token":"access-1","user":{"id":")" + user_id + R"(","username":"ja"}})"}},
		{"/api/rooms", {200, room}},
		{"/api/rooms/join", {200, room}},
		{"/api/ws-token", {200, R"({"ws_token":"ws-1"})"}},
		{"/api/turn-credentials", {200, R"({"ice_servers":[{"urls":["stun:127.0.0.1:9"]}]})"}},
	};
}

ScriptedService::ScriptedService(std::map<std::string, CannedReply> replies) : replies(std::move(replies))
{
	// Port 0 lets the system pick a free port, which can be read back once the acceptor is bound.
	const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
	acceptor.open(endpoint.protocol());
	acceptor.set_option(tcp::acceptor::reuse_address(true));
	acceptor.bind(endpoint);
	acceptor.listen();
	listen_port = acceptor.local_endpoint().port();
	accept_thread = std::thread([this] { accept_loop(); });
}

ScriptedService::~ScriptedService()
{
	stopping = true;
	stop_signal.notify_all();
	// shutdown() wakes the threads blocked in accept() or read().
	::shutdown(acceptor.native_handle(), SHUT_RDWR);
	// With the accept thread gone, no descriptor or thread is added to the lists any more. The
	// lock below is released before the joins because connection threads need it to record and to
	// pause.
	accept_thread.join();
	{
		std::lock_guard<std::mutex> lock(mutex);
		for (int fd : fds)
			::shutdown(fd, SHUT_RDWR);
	}
	for (auto &thread : threads)
		thread.join();
}

void ScriptedService::set_script(std::vector<ScriptStep> steps)
{
	std::lock_guard<std::mutex> lock(mutex);
	script = std::move(steps);
}

std::vector<RecordedRequest> ScriptedService::requests() const
{
	std::lock_guard<std::mutex> lock(mutex);
	return recorded_requests;
}

std::vector<std::string> ScriptedService::frames() const
{
	std::lock_guard<std::mutex> lock(mutex);
	return recorded_frames;
}

std::vector<std::string> ScriptedService::ws_targets() const
{
	std::lock_guard<std::mutex> lock(mutex);
	return recorded_ws_targets;
}

std::vector<std::string> ScriptedService::frames_of_type(const std::string &type) const
{
	// Works on a copy from frames(), so parsing does not hold the lock. Frames that are not JSON
	// objects with a string "type" are skipped.
	std::vector<std::string> out;
	for (const std::string &frame : frames()) {
		boost::system::error_code ec;
		const auto value = boost::json::parse(frame, ec);
		if (!ec && value.is_object() && value.as_object().contains("type") && value.at("type").is_string() &&
		    value.at("type").as_string() == type)
			out.push_back(frame);
	}
	return out;
}

// True when the whole time has passed, false when the service is stopping. The wait releases the
// mutex, so other connections keep recording meanwhile.
bool ScriptedService::pause(std::chrono::milliseconds time)
{
	std::unique_lock<std::mutex> lock(mutex);
	return !stop_signal.wait_for(lock, time, [this] { return stopping.load(); });
}

void ScriptedService::accept_loop()
{
	while (!stopping) {
		boost::system::error_code ec;
		tcp::socket socket(io);
		acceptor.accept(socket, ec);
		if (ec || stopping)
			return;
		std::lock_guard<std::mutex> lock(mutex);
		// The handle is noted before the socket moves into its thread, as a moved-from socket no
		// longer has it.
		fds.push_back(socket.native_handle());
		threads.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
	}
}

void ScriptedService::serve(tcp::socket socket)
{
	try {
		// Kept across requests, because a read may already have taken in bytes of the next one.
		beast::flat_buffer buffer;
		for (;;) {
			http::request<http::string_body> request;
			http::read(socket, buffer, request);
			const std::string target(request.target());

			if (websocket::is_upgrade(request)) {
				std::vector<ScriptStep> steps;
				{
					std::lock_guard<std::mutex> lock(mutex);
					recorded_ws_targets.push_back(target);
					// The script is copied at the handshake, so a later set_script() affects new
					// WebSockets and not this one.
					steps = script;
				}
				websocket::stream<tcp::socket> ws(std::move(socket));
				ws.accept(request);
				bool joined = false;
				for (;;) {
					beast::flat_buffer in;
					// Throws when the client closes or the destructor shuts the socket down; the
					// catch at the end then finishes the thread.
					ws.read(in);
					if (!ws.got_text())
						continue;
					const std::string frame = beast::buffers_to_string(in.data());
					{
						std::lock_guard<std::mutex> lock(mutex);
						recorded_frames.push_back(frame);
					}
					// The script runs once per connection, however many joins arrive. The match is
					// on plain text, so a join written with a space after the colon would not
					// count.
					if (joined || frame.find(R"("type":"join")") == std::string::npos)
						continue;
					joined = true;
					ws.text(true);
					ws.write(asio::buffer(std::string(R"({"type":"joined"})")));
					// The steps run on the reading thread: frames the client sends during a pause
					// are recorded after the script is through.
					for (const ScriptStep &step : steps) {
						switch (step.kind) {
						case ScriptStep::Kind::Text:
							ws.text(true);
							ws.write(asio::buffer(step.text));
							break;
						case ScriptStep::Kind::Binary:
							ws.binary(true);
							ws.write(asio::buffer(step.text));
							break;
						case ScriptStep::Kind::Pause:
							if (!pause(step.pause))
								return;
							break;
						case ScriptStep::Kind::Close:
							ws.close(websocket::close_code::normal);
							// Drain until the client's close answer ends the read loop.
							break;
						}
					}
				}
			}

			RecordedRequest recorded{std::string(request.method_string()), target, {}, request.body()};
			for (const auto &field : request) {
				std::string name(field.name_string());
				std::transform(name.begin(), name.end(), name.begin(),
					       [](unsigned char c) { return char(std::tolower(c)); });
				// Lower-case keys let has_header() find a name however the client wrote it. If a
				// header is repeated, the last value stays.
				recorded.headers[name] = std::string(field.value());
			}
			{
				std::lock_guard<std::mutex> lock(mutex);
				recorded_requests.push_back(recorded);
			}

			// The reply is chosen by path alone, so "/api/rooms?x=1" gets the one for
			// "/api/rooms", while the recorded target keeps its query.
			const std::string path = target.substr(0, target.find('?'));
			const auto found = replies.find(path);
			CannedReply canned =
				found != replies.end() ? found->second : CannedReply{404, R"({"message":"Nie ma"})"};
			// The request is recorded before this delay, so a test can see it arrive while the
			// reply is still held back.
			if (canned.delay.count() > 0 && !pause(canned.delay))
				return;
			http::response<http::string_body> response{static_cast<http::status>(canned.status),
								   request.version()};
			response.set(http::field::content_type, "application/json");
			response.body() = canned.body;
			response.keep_alive(request.keep_alive());
			// Comes after the body is set, because it derives Content-Length from it.
			response.prepare_payload();
			http::write(socket, response);
			if (!request.keep_alive())
				return;
		}
	} catch (const std::exception &) {
		// The client went away or the service is stopping.
	}
}

} // namespace korvan::test
