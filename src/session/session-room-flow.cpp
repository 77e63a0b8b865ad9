// The master switch, logging in and the room requests, and the credentials that follow a room.
#include "duetcast-session.hpp"

#include "transport/peer-transport.hpp"

#include <QJsonArray>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>

namespace korvan {

// Switching on readies the transport and starts the link timer; switching off aborts requests,
// stops the timers and forgets the account and room. The flag changes before either path runs,
// since send_request and the healing steps test it.
void DuetcastSession::set_enabled(bool on)
{
	if (on == enabled)
		return;
	enabled = on;
	if (on) {
		// The link comes seconds later, after the log-in and the room: time to have it ready.
		peer_transport->prepare();
		start_healing();
		emit statusChanged(QStringLiteral("Duetcast włączony — zaloguj się"));
		return;
	}

	// enabled is already false, so the aborted replies are discarded by their handler.
	for (QNetworkReply *reply : network->findChildren<QNetworkReply *>())
		reply->abort();
	stop_healing();
	close_signaling();
	// Without these the next switching on starts logged out, and an empty room_token keeps
	// signalling retries from starting before a room is entered again.
	access_token.clear();
	user_id.clear();
	username.clear();
	room_token.clear();
	invite_code.clear();
	ws_token.clear();
	emit statusChanged(QStringLiteral("Duetcast wyłączony — nie działa w tle"));
}

void DuetcastSession::login(const QString &name, const QString &password, bool create_account)
{
	emit statusChanged(create_account ? QStringLiteral("Tworzenie konta…") : QStringLiteral("Logowanie…"));
	const QJsonObject body{{QStringLiteral("username"), name}, {QStringLiteral("password"), password}};
	send_request(QStringLiteral("POST"), create_account ? QStringLiteral("/register") : QStringLiteral("/login"),
		     body, false, [this](QJsonObject reply) {
			     access_token = reply.value(QStringLiteral("access_token")).toString();
			     const QJsonObject user = reply.value(QStringLiteral("user")).toObject();
			     // Kept to tell this user's own entry from the peer's in a room's member list.
			     user_id = user.value(QStringLiteral("id")).toString();
			     username = user.value(QStringLiteral("username")).toString();
			     // Emitted after the token is stored, so a slot that asks for a room at once
			     // already sends it.
			     emit authenticated(username);
			     emit statusChanged(QStringLiteral("Zalogowano"));
		     });
}

void DuetcastSession::create_room(const QString &name)
{
	send_request(QStringLiteral("POST"), QStringLiteral("/rooms"), QJsonObject{{QStringLiteral("name"), name}},
		     true, [this](QJsonObject reply) { handle_room_reply(reply); });
}

void DuetcastSession::join_room(const QString &code)
{
	send_request(QStringLiteral("POST"), QStringLiteral("/rooms/join"),
		     QJsonObject{{QStringLiteral("invite_code"), code.trimmed().toUpper()}}, true,
		     [this](QJsonObject reply) { handle_room_reply(reply); });
}

// Shared by creating and joining. The peer is recorded from the member list before the credentials
// are requested, so it is known by the time their replies open the channel.
void DuetcastSession::handle_room_reply(const QJsonObject &reply)
{
	const QJsonObject room = reply.value(QStringLiteral("room")).toObject();
	room_token = reply.value(QStringLiteral("room_token")).toString();
	invite_code = room.value(QStringLiteral("invite_code")).toString();
	for (const QJsonValue &entry : room.value(QStringLiteral("members")).toArray()) {
		const QJsonObject member = entry.toObject();
		const QString id = member.value(QStringLiteral("id")).toString();
		if (id == user_id)
			continue;
		// A member without an online field counts as offline.
		update_peer(id, member.value(QStringLiteral("username")).toString(),
			    member.value(QStringLiteral("online")).toBool(false));
	}
	emit roomReady(invite_code);
	emit statusChanged(QStringLiteral("Pobieranie TURN i tokenu sygnalizacji…"));
	request_connection_credentials();
}

void DuetcastSession::request_connection_credentials()
{
	// Both flags drop before either request goes out; otherwise the first new reply would find the
	// other flag still set from an earlier room and open the channel with old credentials.
	ws_token_ready = false;
	ice_servers_ready = false;
	send_request(QStringLiteral("POST"), QStringLiteral("/ws-token"), QJsonObject(), true,
		     [this](QJsonObject reply) {
			     ws_token = reply.value(QStringLiteral("ws_token")).toString();
			     // An empty token counts as not ready, so the channel stays closed.
			     ws_token_ready = !ws_token.isEmpty();
			     open_signaling_if_ready();
		     });
	send_request(QStringLiteral("GET"), QStringLiteral("/turn-credentials"), QJsonObject(), true,
		     [this](QJsonObject reply) {
			     // The new list replaces the old one, so servers from an earlier room do not pile
			     // up.
			     ice_servers.clear();
			     for (const QJsonValue &entry : reply.value(QStringLiteral("ice_servers")).toArray()) {
				     const QJsonObject server = entry.toObject();
				     const std::string user =
					     server.value(QStringLiteral("username")).toString().toStdString();
				     const std::string credential =
					     server.value(QStringLiteral("credential")).toString().toStdString();
				     // A server with two URLs becomes two entries, both with the same user name
				     // and credential.
				     for (const QJsonValue &url : server.value(QStringLiteral("urls")).toArray())
					     ice_servers.push_back({url.toString().toStdString(), user, credential});
			     }
			     ice_servers_ready = !ice_servers.empty();
			     open_signaling_if_ready();
		     });
}

// Called by both credential replies, which may arrive in either order: the first finds the other
// flag unset and does nothing, the second opens the channel.
void DuetcastSession::open_signaling_if_ready()
{
	if (ws_token_ready && ice_servers_ready)
		open_signaling();
}

} // namespace korvan
