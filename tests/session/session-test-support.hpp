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

class DuetcastSessionTestAccess {
public:
	static QUrl server_url(const DuetcastSession &s) { return s.server_url; }
	static QUrl api_url(const DuetcastSession &s, const QString &path) { return s.api_url(path); }
	static void send_request(DuetcastSession &s, const QString &method, const QString &path,
				 const QJsonObject &body, bool authorized, std::function<void(QJsonObject)> on_success)
	{
		s.send_request(method, path, body, authorized, std::move(on_success));
	}
	static void set_access_token(DuetcastSession &s, const QString &token) { s.access_token = token; }
	static const std::vector<IceServerEntry> &ice_servers(const DuetcastSession &s) { return s.ice_servers; }
	static bool transport_started(const DuetcastSession &s) { return s.transport_started; }
	static bool joined(const DuetcastSession &s) { return s.joined; }
	static bool has_socket(const DuetcastSession &s) { return bool(s.socket); }
	static QString peer_user_id(const DuetcastSession &s) { return s.peer_user_id; }
	static QString user_id(const DuetcastSession &s) { return s.user_id; }
	static void restart_transport(DuetcastSession &s) { s.restart_transport(); }
	// The six login and room strings, in declaration order.
	static QStringList login_and_room(const DuetcastSession &s)
	{
		return {s.access_token, s.user_id, s.username, s.room_token, s.invite_code, s.ws_token};
	}
	static bool login_and_room_cleared(const DuetcastSession &s)
	{
		const QStringList all = login_and_room(s);
		return std::all_of(all.begin(), all.end(), [](const QString &text) { return text.isEmpty(); });
	}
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
