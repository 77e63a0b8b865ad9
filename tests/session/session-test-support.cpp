/*
 * Lets tests follow a session through its signals while the Qt event loop runs. SignalLog turns
 * each signal into a prefixed string with a time stamp, and its queries search that list. The
 * waits poll a condition between rounds of event processing, so they belong on the thread that
 * delivers the session's signals. enter_room() combines both to take a session from login to a
 * given status.
 */
#include "session-test-support.hpp"

#include <QEventLoop>
#include <QTimer>

#include <algorithm>

namespace korvan::test {

bool wait_until(const std::function<bool()> &pred, std::chrono::milliseconds limit)
{
	const auto deadline = std::chrono::steady_clock::now() + limit;
	// The condition is tested before the clock, so one that already holds succeeds even with a
	// zero limit.
	while (!pred()) {
		if (std::chrono::steady_clock::now() >= deadline)
			return false;
		// The 20 ms cap keeps a steady stream of events from putting off the next look at the
		// condition and the deadline.
		QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
	}
	return true;
}

void spin(std::chrono::milliseconds time)
{
	wait_until([] { return false; }, time);
}

SignalLog::SignalLog(DuetcastSession &session)
{
	// Text and time are appended together, so the same index fits both lists; time_of() relies on
	// that. The connected lambdas hold this log's address, so it must not move while signals can
	// come.
	auto add = [this](const char *prefix, const QString &text) {
		recorded.push_back(std::string(prefix) + text.toStdString());
		times.push_back(std::chrono::steady_clock::now());
	};
	QObject::connect(&session, &DuetcastSession::statusChanged, [add](QString s) { add("status: ", s); });
	QObject::connect(&session, &DuetcastSession::authenticated, [add](QString s) { add("authenticated: ", s); });
	QObject::connect(&session, &DuetcastSession::roomReady, [add](QString s) { add("room: ", s); });
	QObject::connect(&session, &DuetcastSession::peerChanged, [add](QString name, bool online) {
		add("peer: ", name + (online ? QStringLiteral(" online") : QStringLiteral(" offline")));
	});
	QObject::connect(&session, &DuetcastSession::errorOccurred, [add](QString s) { add("error: ", s); });
}

std::vector<std::string> SignalLog::with_prefix(const std::string &prefix) const
{
	std::vector<std::string> out;
	for (const std::string &event : recorded)
		if (event.rfind(prefix, 0) == 0)
			out.push_back(event.substr(prefix.size()));
	return out;
}

std::vector<std::string> SignalLog::statuses() const
{
	return with_prefix("status: ");
}

std::vector<std::string> SignalLog::errors() const
{
	return with_prefix("error: ");
}

std::string SignalLog::username() const
{
	const std::vector<std::string> names = with_prefix("authenticated: ");
	return names.empty() ? std::string() : names.back();
}

bool SignalLog::joined() const
{
	const std::string joined = "status: Pokój połączony — oczekiwanie na PC B";
	const std::string closed = "status: Sygnalizacja rozłączona";
	// Searches from the newest entry and passes over other events: joined, closed, joined gives
	// true, and joined, closed, then an error gives false.
	const auto last = std::find_if(recorded.rbegin(), recorded.rend(),
				       [&](const std::string &event) { return event == joined || event == closed; });
	return last != recorded.rend() && *last == joined;
}

size_t SignalLog::count(const std::string &event) const
{
	return size_t(std::count(recorded.begin(), recorded.end(), event));
}

bool SignalLog::wait_for(const std::string &event, std::chrono::milliseconds limit) const
{
	// An event recorded before the call counts too; clear() the log first to wait for a fresh one.
	return wait_until([&] { return count(event) > 0; }, limit);
}

} // namespace korvan::test

namespace korvan::test {

std::optional<std::chrono::steady_clock::time_point> SignalLog::time_of(const std::string &event) const
{
	const auto at = std::find(recorded.begin(), recorded.end(), event);
	if (at == recorded.end())
		return std::nullopt;
	// The position of the first match in the events is its position in the times.
	return times[size_t(at - recorded.begin())];
}

} // namespace korvan::test

namespace korvan::test {

bool enter_room(DuetcastSession &session, const SignalLog &log, const std::string &base_url, const std::string &until,
		std::chrono::milliseconds limit)
{
	// The log must be attached to this same session, or the waits below never see its statuses.
	session.set_server_url(QUrl(QString::fromStdString(base_url)));
	session.set_enabled(true);
	session.login(QStringLiteral("ja"), QStringLiteral("x"), false);
	if (!log.wait_for("status: Zalogowano"))
		return false;
	session.create_room(QStringLiteral("Studio"));
	return log.wait_for("status: " + until, limit);
}

} // namespace korvan::test
