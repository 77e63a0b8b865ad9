// Shared helpers of the session tests: a reach into the session's private steps, a recorder of
// its five signals in order, and waiting with the Qt event loop running.
#pragma once

#include "session/duetcast-session.hpp"
#include "transport/peer-transport.hpp"

#include <QCoreApplication>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace korvan {

// What the tests cannot see through the signals and what reaches the service. Everything else
// they observe from outside: the status "ready" is the transport starting, the statuses of the
// channel tell joined from not, and the requests the service records show the token.
class DuetcastSessionTestAccess {
public:
	// The address as the session keeps it and each call's URL: only loopback can be reached.
	static QUrl server_url(const DuetcastSession &s) { return s.server_url; }
	static QUrl api_url(const DuetcastSession &s, const QString &path) { return s.api_url(path); }
	// The request step on its own, for replies to paths no call of the session asks for.
	static void send_request(DuetcastSession &s, const QString &method, const QString &path,
				 const QJsonObject &body, bool authorized, std::function<void(QJsonObject)> on_success)
	{
		s.send_request(method, path, body, authorized, std::move(on_success));
	}
	// What the credentials reply became; the transport keeps its servers to itself.
	static const std::vector<IceServerEntry> &ice_servers(const DuetcastSession &s) { return s.ice_servers; }
	// The peer recorded from a room reply, which no signal names while the peer is offline.
	static QString peer_user_id(const DuetcastSession &s) { return s.peer_user_id; }
	// The id the service gave this user: the side whose id orders first offers, and no signal
	// carries it.
	static QString user_id(const DuetcastSession &s) { return s.user_id; }
	// A fresh link at a moment of the test's choosing, as healing starts one.
	static void restart_transport(DuetcastSession &s) { s.restart_transport(); }
};

} // namespace korvan

namespace korvan::test {

using namespace std::chrono_literals;

// Every wait for the network is bounded by this.
constexpr std::chrono::milliseconds session_wait_limit = 10s;

// Runs the Qt event loop until pred holds; false after the limit.
bool wait_until(const std::function<bool()> &pred, std::chrono::milliseconds limit = session_wait_limit);
// Runs the Qt event loop for a while, for checks that something does not happen.
void spin(std::chrono::milliseconds time);

// The session's signals, in the order they came, as "status: …", "authenticated: …",
// "room: …", "peer: name online|offline" and "error: …".
class SignalLog {
public:
	explicit SignalLog(DuetcastSession &session);

	const std::vector<std::string> &events() const { return recorded; }
	std::vector<std::string> statuses() const;
	std::vector<std::string> errors() const;
	// The name of the latest "authenticated"; empty when none came.
	std::string username() const;
	// Whether the latest word from the channel is "joined" (and not "closed").
	bool joined() const;
	size_t count(const std::string &event) const;
	bool wait_for(const std::string &event, std::chrono::milliseconds limit = session_wait_limit) const;
	// When the event first came; nullopt when it never did.
	std::optional<std::chrono::steady_clock::time_point> time_of(const std::string &event) const;
	void clear()
	{
		recorded.clear();
		times.clear();
	}

private:
	std::vector<std::string> with_prefix(const std::string &prefix) const;
	std::vector<std::string> recorded;
	std::vector<std::chrono::steady_clock::time_point> times;
};

// Switches the session on, points it at base_url, logs in and creates a room; true once the status
// `until` (one of that way's, without "status: ") has come.
bool enter_room(DuetcastSession &session, const SignalLog &log, const std::string &base_url, const std::string &until,
		std::chrono::milliseconds limit = session_wait_limit);

} // namespace korvan::test
