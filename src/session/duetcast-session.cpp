// Construction and teardown, the base URL and the one path every REST call takes.
#include "duetcast-session.hpp"

#include "default-server-url.hpp"
#include "thread-handoff.hpp"
#include "transport/peer-transport.hpp"

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <utility>

namespace korvan {
namespace {

constexpr int kRequestTimeoutMs = 15000;

} // namespace

DuetcastSession::DuetcastSession(QObject *parent)
    : QObject(parent), network(new QNetworkAccessManager(this)), server_url(default_server_url(), QUrl::TolerantMode),
      link_timer(new QTimer(this)), link_retry_timer(new QTimer(this)), signaling_retry_timer(new QTimer(this)),
      peer_transport(std::make_unique<PeerTransport>()), handoff(std::make_shared<ThreadHandoff>(this))
{
	install_transport_handlers();
	link_retry_timer->setSingleShot(true);
	signaling_retry_timer->setSingleShot(true);
	connect(link_timer, &QTimer::timeout, this, [this] { watch_link(); });
	connect(link_retry_timer, &QTimer::timeout, this, [this] { restart_lost_link(); });
	connect(signaling_retry_timer, &QTimer::timeout, this, [this] { retry_signaling(); });
}

DuetcastSession::~DuetcastSession()
{
	// Closed first: nothing that the teardown below sets off may reach a half-destroyed session or
	// the dock, which is being destroyed around it.
	handoff->close();
	close_signaling();
}

PeerTransport *DuetcastSession::transport() const
{
	return peer_transport.get();
}

void DuetcastSession::set_server_url(const QUrl &url)
{
	QUrl base = url;
	if (!base.scheme().startsWith(QLatin1String("http")))
		base.setScheme(QStringLiteral("https"));
	base.setPath(QString(), QUrl::DecodedMode);
	base.setQuery(QString());
	base.setFragment(QString());
	server_url = base;
}

QUrl DuetcastSession::api_url(const QString &path) const
{
	QUrl url = server_url;
	url.setPath(QStringLiteral("/api") + path, QUrl::DecodedMode);
	return url;
}

void DuetcastSession::send_request(const QString &method, const QString &path, const QJsonObject &body, bool authorized,
				   ReplyCallback on_success, std::function<void()> on_failure)
{
	if (!enabled)
		return;

	QNetworkRequest request(api_url(path));
	// A request on a connection whose path died would otherwise wait for TCP to give up.
	request.setTransferTimeout(kRequestTimeoutMs);
	request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
	if (authorized && !access_token.isEmpty())
		request.setRawHeader(QByteArrayLiteral("Authorization"),
				     QByteArrayLiteral("Bearer ") + access_token.toUtf8());
	const QByteArray bytes = body.isEmpty() ? QByteArray() : QJsonDocument(body).toJson(QJsonDocument::Compact);

	QNetworkReply *reply = method == QLatin1String("GET")
				       ? network->get(request)
				       : network->sendCustomRequest(request, method.toUtf8(), bytes);
	connect(reply, &QNetworkReply::finished, this,
		[this, reply, on_success = std::move(on_success), on_failure = std::move(on_failure)]() {
			reply->deleteLater();
			// Switched off meanwhile (aborted replies end up here too): the reply is dropped unseen.
			if (!enabled)
				return;
			const QJsonObject object = QJsonDocument::fromJson(reply->readAll()).object();
			if (reply->error() != QNetworkReply::NoError) {
				const QJsonValue message = object.value(QStringLiteral("message"));
				emit errorOccurred(message.isString() ? message.toString() : reply->errorString());
				if (on_failure)
					on_failure();
				return;
			}
			if (on_success)
				on_success(object);
		});
}

} // namespace korvan
