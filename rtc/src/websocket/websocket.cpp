/*
 * Puts a reusable socket object in front of single-use connection sessions. open() builds a new
 * session, and the other methods take a shared_ptr copy of the current one under mSessionMutex and
 * use it after the lock is released. Session events reach the trigger functions through lambdas
 * that hold a raw this pointer, so the destructor shuts the session down before the object goes
 * away.
 */
#include "rtc/websocket.hpp"

#include "websocket/websocketsession.hpp"

#include <stdexcept>
#include <utility>

namespace rtc {

WebSocket::WebSocket() : WebSocket(Configuration{}) {}

WebSocket::WebSocket(Configuration config) : mConfig(std::move(config)) {}

WebSocket::~WebSocket()
{
	if (auto current = session())
		current->shutdown();
}

void WebSocket::open(const string &url)
{
	// Throws on a bad URL before any session is touched, so the current one stays as it is.
	auto parsed = impl::WebSocketUrl::Parse(url);
	impl::WebSocketSession::Events events;
	events.open = [this] { triggerOpen(); };
	events.error = [this](string error) { triggerError(std::move(error)); };
	events.closed = [this] { triggerClosed(); };
	events.message = [this](message_variant data) { triggerMessage(std::move(data)); };

	auto fresh = std::make_shared<impl::WebSocketSession>(mConfig, std::move(parsed), std::move(events));
	shared_ptr<impl::WebSocketSession> previous;
	{
		std::lock_guard<std::mutex> lock(mSessionMutex);
		// A session that is still Closing is refused too; only a missing or Closed one may be
		// replaced.
		if (mSession && mSession->state() != State::Closed)
			throw std::logic_error("WebSocket is already open or opening");
		previous = std::exchange(mSession, fresh);
	}
	// Outside the lock: the old session's last event may still be asking for our state.
	if (previous)
		previous->shutdown();
	// Started only after mSession holds it, so an event handler that calls back into this object
	// finds the new session.
	fresh->start();
}

void WebSocket::close()
{
	if (auto current = session())
		current->close();
}

void WebSocket::forceClose()
{
	if (auto current = session())
		current->forceClose();
}

bool WebSocket::send(message_variant data)
{
	auto current = session();
	return current && current->send(std::move(data));
}

bool WebSocket::send(const byte *data, size_t size)
{
	return send(binary(data, data + size));
}

WebSocket::State WebSocket::readyState() const
{
	auto current = session();
	return current ? current->state() : State::Closed;
}

bool WebSocket::isOpen() const
{
	return readyState() == State::Open;
}

bool WebSocket::isClosed() const
{
	return readyState() == State::Closed;
}

size_t WebSocket::maxMessageSize() const
{
	auto current = session();
	// Without a session the configured limit counts, or 262144 bytes if none is set.
	return current ? current->maxMessageSize() : mConfig.maxMessageSize.value_or(256 * 1024);
}

optional<string> WebSocket::remoteAddress() const
{
	auto current = session();
	return current ? current->remoteAddress() : nullopt;
}

optional<string> WebSocket::path() const
{
	auto current = session();
	return current ? optional<string>(current->url().target) : nullopt;
}

shared_ptr<impl::WebSocketSession> WebSocket::session() const
{
	std::lock_guard<std::mutex> lock(mSessionMutex);
	return mSession;
}

} // namespace rtc
