// The plug-in's one client of the Duetcast web service: REST calls for the account and the room,
// the signalling WebSocket that negotiates the peer connection, and the one PeerTransport.
// Lives on the user-interface thread; reports to the dock only through its five signals.
#pragma once

#include "link-watch.hpp"
#include "retry-backoff.hpp"
#include "transport/ice-server-entry.hpp"

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QNetworkAccessManager;
class QTimer;

namespace rtc {
class WebSocket;
}

namespace korvan {

class PeerTransport;
class ThreadHandoff;

class DuetcastSession : public QObject {
	Q_OBJECT

public:
	explicit DuetcastSession(QObject *parent = nullptr);
	~DuetcastSession() override;
	DuetcastSession(const DuetcastSession &) = delete;
	DuetcastSession &operator=(const DuetcastSession &) = delete;

	// The master switch: while off nothing is sent and every reply or message is dropped.
	void set_enabled(bool on);
	// Keeps only scheme, user info, host and port; a scheme not starting with "http" becomes "https".
	void set_server_url(const QUrl &url);
	void login(const QString &username, const QString &password, bool create_account);
	void create_room(const QString &name);
	// The code is trimmed and upper-cased before it is sent.
	void join_room(const QString &invite_code);

	// The session keeps ownership; valid as long as the session.
	PeerTransport *transport() const;

signals:
	void statusChanged(QString status);
	void authenticated(QString username);
	void roomReady(QString inviteCode);
	void peerChanged(QString username, bool online);
	void errorOccurred(QString message);

private:
	// Tests reach the private steps (URL building, requests, message dispatch) through this.
	friend class DuetcastSessionTestAccess;

	using ReplyCallback = std::function<void(QJsonObject)>;

	QUrl api_url(const QString &path) const;
	// A failed request shows its error; on_failure then runs too.
	void send_request(const QString &method, const QString &path, const QJsonObject &body, bool authorized,
			  ReplyCallback on_success, std::function<void()> on_failure = {});

	void handle_room_reply(const QJsonObject &reply);
	void request_connection_credentials();
	void open_signaling_if_ready();

	void open_signaling();
	void ensure_transport_started();
	void handle_signaling_message(const std::string &text);
	void update_peer(const QString &id, const QString &name, bool online);
	void send_signaling(const QString &type, const QJsonObject &payload);
	void close_signaling();
	bool orders_first() const;
	void request_offer();
	void restart_transport();
	bool is_current(const std::shared_ptr<rtc::WebSocket> &candidate) const;
	void install_transport_handlers();
	// Closes the channel alone; the peer connection goes on.
	void drop_socket();

	// Healing (session-healing.cpp): a lost signalling channel is opened again with a fresh token
	// for the same room, and a lost peer connection is started anew by the side that offers, each
	// with growing waits, for as long as the switch is on and the peer is in the room.
	void start_healing();
	void stop_healing();
	void watch_link();
	void restart_lost_link();
	// The channel or the peer is back: a lost link is started anew without waiting.
	void retry_lost_link_now();
	void schedule_signaling_retry();
	void retry_signaling();
	// Nothing received for a moment: a peer that comes back to such a link needs a fresh one.
	bool link_silent() const;
	int64_t now_ms() const;

	QNetworkAccessManager *network;
	QUrl server_url;
	QString access_token;
	QString user_id;
	QString username;
	QString room_token;
	QString invite_code;
	QString ws_token;
	QString peer_user_id;
	QString peer_username;
	// Whether the recorded peer is online as far as the service last said.
	bool peer_online = false;
	std::vector<IceServerEntry> ice_servers;
	bool ws_token_ready = false;
	bool ice_servers_ready = false;
	bool joined = false;
	bool transport_started = false;
	// An offer was asked for or a peer's description applied since the transport last started.
	bool transport_negotiated = false;
	bool enabled = false;
	// A remote offer was applied to the running transport: another offer means the peer started anew.
	bool remote_offer_applied = false;
	// The transport's latest state name.
	std::string link_state = "new";
	LinkWatch link_watch;
	RetryBackoff link_backoff{1000, 30000};
	RetryBackoff signaling_backoff{500, 10000};
	QTimer *link_timer;
	QTimer *link_retry_timer;
	QTimer *signaling_retry_timer;
	std::shared_ptr<rtc::WebSocket> socket;
	std::unique_ptr<PeerTransport> peer_transport;
	// Carries library-thread callbacks to this object's thread; closed before the session dies.
	std::shared_ptr<ThreadHandoff> handoff;
};

} // namespace korvan
