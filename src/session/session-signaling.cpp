// The signalling WebSocket, the dispatch of its messages, the offer rule and the transport's
// handlers. Library callbacks only copy their data and hand it to the session's thread.
#include "duetcast-session.hpp"

#include "thread-handoff.hpp"
#include "transport/peer-transport.hpp"

#include <rtc/websocket.hpp>

#include <QByteArray>
#include <QJsonDocument>
#include <QUrl>

#include <chrono>
#include <exception>
#include <string>
#include <utility>
#include <variant>

namespace korvan {
namespace {

// The channel is given up after twice this without a word from the service.
constexpr std::chrono::milliseconds kSignalingPingInterval{2000};

std::string compact_json(const QJsonObject &object)
{
	return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

// A library thread must never see an exception; a hand-off that cannot be made is dropped.
void post_from_library(ThreadHandoff &handoff, std::function<void()> work) noexcept
{
	try {
		handoff.post(std::move(work));
	} catch (...) {
	}
}

} // namespace

void DuetcastSession::install_transport_handlers()
{
	const std::shared_ptr<ThreadHandoff> relay = handoff;
	peer_transport->set_state_handler([this, relay](const std::string &state) {
		post_from_library(*relay, [this, state]() {
			link_state = state;
			if (enabled)
				emit statusChanged(QString::fromStdString(state));
		});
	});
	peer_transport->set_local_description_handler([this, relay](const std::string &type, const std::string &sdp) {
		post_from_library(*relay, [this, type, sdp]() {
			const QString kind = QString::fromStdString(type);
			send_signaling(kind, QJsonObject{{QStringLiteral("type"), kind},
							 {QStringLiteral("sdp"), QString::fromStdString(sdp)}});
		});
	});
	peer_transport->set_local_candidate_handler([this, relay](const std::string &candidate,
								  const std::string &mid) {
		post_from_library(*relay, [this, candidate, mid]() {
			send_signaling(QStringLiteral("ice-candidate"),
				       QJsonObject{{QStringLiteral("candidate"), QString::fromStdString(candidate)},
						   {QStringLiteral("mid"), QString::fromStdString(mid)}});
		});
	});
}

void DuetcastSession::ensure_transport_started()
{
	if (transport_started)
		return;
	peer_transport->configure(ice_servers);
	peer_transport->start();
	transport_started = true;
	transport_negotiated = false;
	remote_offer_applied = false;
	link_state = "new";
	link_watch.begin(now_ms());
}

// A fresh peer connection for a peer that came back: the old one holds either an offer that was
// relayed while the peer was away (and so lost) or a link the peer has dropped, and neither can
// carry a new negotiation.
void DuetcastSession::restart_transport()
{
	peer_transport->stop();
	transport_started = false;
	try {
		ensure_transport_started();
	} catch (const std::exception &error) {
		peer_transport->stop();
		emit errorOccurred(QString::fromUtf8(error.what()));
	}
}

void DuetcastSession::open_signaling()
{
	if (!enabled)
		return;
	try {
		ensure_transport_started();
	} catch (const std::exception &error) {
		// A half-made connection would refuse the next configure; without a transport there is
		// nothing to negotiate, so the channel stays closed.
		peer_transport->stop();
		emit errorOccurred(QString::fromUtf8(error.what()));
		return;
	}

	QUrl url;
	url.setScheme(server_url.scheme() == QLatin1String("https") ? QStringLiteral("wss") : QStringLiteral("ws"));
	url.setUserInfo(server_url.userInfo());
	url.setHost(server_url.host());
	url.setPort(server_url.port());
	url.setPath(QStringLiteral("/ws"));
	url.setQuery(QStringLiteral("token=") + QString::fromLatin1(QUrl::toPercentEncoding(ws_token)));

	// The old channel's late events must not touch the new one: everything they hand over is
	// dropped unless their socket is still the current one.
	drop_socket();
	// Pinged often enough that a channel whose path died (a changed address, a service that
	// vanished without closing) is noticed within seconds, not minutes.
	rtc::WebSocketConfiguration settings;
	settings.pingInterval = kSignalingPingInterval;
	auto channel = std::make_shared<rtc::WebSocket>(settings);
	socket = channel;
	const std::weak_ptr<rtc::WebSocket> weak = channel;
	const std::shared_ptr<ThreadHandoff> relay = handoff;
	const std::string join = compact_json(QJsonObject{{QStringLiteral("type"), QStringLiteral("join")},
							  {QStringLiteral("room_token"), room_token}});

	// Sent from the socket's own thread; it touches nothing of the session.
	channel->onOpen([weak, join]() noexcept {
		try {
			if (const auto open = weak.lock())
				open->send(join);
		} catch (...) {
		}
	});
	channel->onMessage([this, relay, weak](rtc::message_variant data) noexcept {
		auto *text = std::get_if<std::string>(&data);
		if (!text)
			return;
		post_from_library(*relay, [this, weak, frame = std::move(*text)]() {
			if (is_current(weak.lock()))
				handle_signaling_message(frame);
		});
	});
	channel->onError([this, relay, weak](std::string error) noexcept {
		post_from_library(*relay, [this, weak, error]() {
			if (!is_current(weak.lock()) || !enabled)
				return;
			emit errorOccurred(QString::fromStdString(error));
			schedule_signaling_retry();
		});
	});
	channel->onClosed([this, relay, weak]() noexcept {
		post_from_library(*relay, [this, weak]() {
			if (!is_current(weak.lock()))
				return;
			joined = false;
			if (!enabled)
				return;
			emit statusChanged(QStringLiteral("Sygnalizacja rozłączona"));
			// The peer connection carries on meanwhile.
			schedule_signaling_retry();
		});
	});

	emit statusChanged(QStringLiteral("Łączenie z sygnalizacją…"));
	try {
		channel->open(url.toString(QUrl::FullyEncoded).toStdString());
	} catch (const std::exception &error) {
		emit errorOccurred(QString::fromUtf8(error.what()));
	}
}

bool DuetcastSession::is_current(const std::shared_ptr<rtc::WebSocket> &candidate) const
{
	return candidate && candidate == socket;
}

void DuetcastSession::handle_signaling_message(const std::string &text)
{
	if (!enabled)
		return;
	const QJsonObject message = QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
	const QString type = message.value(QStringLiteral("type")).toString();

	if (type == QLatin1String("joined")) {
		joined = true;
		signaling_backoff.reset();
		// Back after a lost channel, a live link stays as it is and says so.
		if (transport_negotiated && peer_transport->is_connected() && !link_watch.lost(now_ms())) {
			emit statusChanged(QStringLiteral("connected"));
			return;
		}
		emit statusChanged(QStringLiteral("Pokój połączony — oczekiwanie na PC B"));
		if (!peer_user_id.isEmpty() && orders_first()) {
			if (!transport_negotiated)
				request_offer();
			else
				// An offer made while the channel was away went nowhere: the next one goes now.
				retry_lost_link_now();
		}
		return;
	}
	if (type == QLatin1String("presence")) {
		update_peer(message.value(QStringLiteral("user_id")).toString(),
			    message.value(QStringLiteral("username")).toString(),
			    message.value(QStringLiteral("online")).toBool(false));
		return;
	}
	if (type == QLatin1String("error")) {
		emit errorOccurred(message.value(QStringLiteral("code")).toString());
		return;
	}

	const QString from = message.value(QStringLiteral("from_user_id")).toString();
	if (!from.isEmpty())
		update_peer(from, message.value(QStringLiteral("from_username")).toString(), true);
	const QJsonObject payload = message.value(QStringLiteral("payload")).toObject();
	try {
		if (type == QLatin1String("offer") || type == QLatin1String("answer")) {
			// One offer per connection: a second one comes from a peer that started anew.
			const bool offer = type == QLatin1String("offer");
			if (offer && remote_offer_applied)
				restart_transport();
			if (!transport_started)
				return;
			remote_offer_applied = remote_offer_applied || offer;
			transport_negotiated = true;
			peer_transport->set_remote_description(
				payload.value(QStringLiteral("type")).toString().toStdString(),
				payload.value(QStringLiteral("sdp")).toString().toStdString());
		} else if (type == QLatin1String("ice-candidate"))
			peer_transport->add_remote_candidate(
				payload.value(QStringLiteral("candidate")).toString().toStdString(),
				payload.value(QStringLiteral("mid")).toString().toStdString());
	} catch (const std::exception &error) {
		emit errorOccurred(QString::fromUtf8(error.what()));
	}
}

// Code-unit order, case-sensitive, a proper prefix first: both sides must reach the same verdict
// whatever their locale.
bool DuetcastSession::orders_first() const
{
	return user_id.toStdU16String() < peer_user_id.toStdU16String();
}

void DuetcastSession::request_offer()
{
	transport_negotiated = true;
	try {
		peer_transport->create_offer();
	} catch (const std::exception &error) {
		emit errorOccurred(QString::fromUtf8(error.what()));
	}
}

void DuetcastSession::update_peer(const QString &id, const QString &name, bool online)
{
	if (id.isEmpty() || id == user_id)
		return;
	const bool came_back = online && !peer_online && id == peer_user_id;
	const bool other_peer = !peer_user_id.isEmpty() && id != peer_user_id;
	// Every relayed offer, answer and candidate vouches for its sender; only a change is news. A
	// repeat would put "connecting" back over a link that is already up.
	const bool changed = id != peer_user_id || name != peer_username || online != peer_online;
	peer_user_id = id;
	peer_username = name;
	peer_online = online;
	if (changed)
		emit peerChanged(name, online);
	// A peer that comes back may have started anew (restarted, switched off and on) while this
	// side's link still reads "connected": only a link that goes on receiving is kept.
	if (transport_started && transport_negotiated && ((came_back && link_silent()) || other_peer))
		restart_transport();
	// One offer per connection: its answer and candidates, which pass through here too, must not
	// start a new negotiation while the first one is still connecting.
	if (online && joined && orders_first() && transport_started && !transport_negotiated)
		request_offer();
	else if (online && orders_first())
		// The peer joined again (its channel may have been away): a lost link need not wait.
		retry_lost_link_now();
}

void DuetcastSession::send_signaling(const QString &type, const QJsonObject &payload)
{
	if (!socket || !socket->isOpen() || peer_user_id.isEmpty())
		return;
	try {
		socket->send(compact_json(QJsonObject{{QStringLiteral("type"), type},
						      {QStringLiteral("to_user_id"), peer_user_id},
						      {QStringLiteral("payload"), payload}}));
	} catch (const std::exception &) {
		// Nothing is queued: a message the socket refuses is lost like one sent while closed.
	}
}

void DuetcastSession::close_signaling()
{
	drop_socket();
	peer_transport->stop();
	transport_started = false;
	peer_user_id.clear();
	peer_username.clear();
	peer_online = false;
}

void DuetcastSession::drop_socket()
{
	joined = false;
	if (socket) {
		// resetCallbacks waits for a callback in flight; ours only hand over and never block.
		try {
			socket->resetCallbacks();
			socket->close();
		} catch (const std::exception &) {
		}
		socket.reset();
	}
}

} // namespace korvan
