// Bringing back what a network drop, an address change or a service restart took away, without
// the user: the signalling channel and the peer connection, each on its own.
#include "duetcast-session.hpp"

#include "transport/peer-transport.hpp"

#include <rtc/websocket.hpp>

#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QTimer>

#include <chrono>

namespace korvan {
namespace {

// How often the link is looked at.
constexpr int kLinkCheckMs = 500;
// A link that received nothing this long is no longer trusted for a peer that comes back.
constexpr int64_t kComeBackSilenceMs = 1500;

} // namespace

int64_t DuetcastSession::now_ms() const
{
	return std::chrono::duration_cast<std::chrono::milliseconds>(
		       std::chrono::steady_clock::now().time_since_epoch())
		.count();
}

void DuetcastSession::start_healing()
{
	link_backoff.reset();
	signaling_backoff.reset();
	link_timer->start(kLinkCheckMs);
}

void DuetcastSession::stop_healing()
{
	link_timer->stop();
	link_retry_timer->stop();
	signaling_retry_timer->stop();
}

void DuetcastSession::watch_link()
{
	if (!enabled || !transport_started || !transport_negotiated)
		return;
	const int64_t now = now_ms();
	link_watch.observe(now, LinkWatch::state_of(link_state),
			   peer_transport->snapshot_stats().network_bytes_received);
	if (!link_watch.lost(now)) {
		if (link_watch.state() == LinkWatch::State::Connected && link_watch.silent_ms(now) < kLinkCheckMs)
			link_backoff.reset();
		return;
	}
	// The side that answers waits for the fresh offer, which restarts its side too; nobody
	// negotiates with a peer that is not in the room.
	if (link_retry_timer->isActive() || !peer_online || !joined || !orders_first())
		return;
	link_retry_timer->start(link_backoff.next_delay_ms());
}

void DuetcastSession::restart_lost_link()
{
	if (!enabled || !joined || !peer_online || !orders_first() || !link_watch.lost(now_ms()))
		return;
	emit statusChanged(QStringLiteral("Łączenie ponownie… (próba %1)").arg(link_backoff.attempts()));
	restart_transport();
	if (transport_started)
		request_offer();
}

void DuetcastSession::retry_lost_link_now()
{
	if (!transport_negotiated || !link_watch.lost(now_ms()))
		return;
	link_retry_timer->stop();
	link_backoff.next_delay_ms(); // counted as an attempt; nothing waits for it
	restart_lost_link();
}

bool DuetcastSession::link_silent() const
{
	return !peer_transport->is_connected() || link_watch.silent_ms(now_ms()) >= kComeBackSilenceMs;
}

void DuetcastSession::schedule_signaling_retry()
{
	if (!enabled || room_token.isEmpty() || signaling_retry_timer->isActive())
		return;
	signaling_retry_timer->start(signaling_backoff.next_delay_ms());
}

// A fresh signalling token for the same room; the room token itself stays valid while this user
// is a member.
void DuetcastSession::retry_signaling()
{
	if (!enabled || room_token.isEmpty() || (socket && socket->isOpen()))
		return;
	// Kept-alive connections to the service went the way of the channel (a changed address, a
	// restarted service): the token is fetched on a fresh one.
	network->clearConnectionCache();
	send_request(
		QStringLiteral("POST"), QStringLiteral("/ws-token"), QJsonObject(), true,
		[this](QJsonObject reply) {
			ws_token = reply.value(QStringLiteral("ws_token")).toString();
			if (ws_token.isEmpty())
				schedule_signaling_retry();
			else
				open_signaling();
		},
		[this] { schedule_signaling_retry(); });
}

} // namespace korvan
