/*
 * Takes two sessions from login to the moment both are in, or asking for, the same room. Each Side
 * stores received frames and logs its session's signals; meet() waits on those logs step by step,
 * registering both users, creating the room, then joining it. A failed wait before the join
 * request yields a null result.
 */
#include "negotiation.hpp"

#include <algorithm>
#include <atomic>

namespace korvan::test {

Side::Side(const std::string &base_url)
{
	session.set_enabled(true);
	session.set_server_url(QUrl::fromUserInput(QString::fromStdString(base_url)));
	session.transport()->set_video_frame_handler([this](EncodedFrame f) { video.add(std::move(f)); });
	session.transport()->set_audio_frame_handler([this](EncodedFrame f) { audio.add(std::move(f)); });
}

bool Side::register_as(const QString &name)
{
	session.login(name, QStringLiteral("hasło-testowe-1"), true);
	return log.wait_for("status: Zalogowano");
}

std::unique_ptr<Meeting> meet(const std::string &base_url, Creator creator)
{
	static std::atomic<int> serial{0};
	auto a = std::make_unique<Side>(base_url);
	auto b = std::make_unique<Side>(base_url);
	// The counter keeps names apart between meetings in one process: ala0 and bolek0, then ala1
	// and bolek1.
	const int n = serial++;
	if (!a->register_as(QStringLiteral("ala%1").arg(n)) || !b->register_as(QStringLiteral("bolek%1").arg(n)))
		return nullptr;

	// The ids are read after both registrations, since they come from the service.
	const bool a_first = DuetcastSessionTestAccess::user_id(a->session).toStdU16String() <
			     DuetcastSessionTestAccess::user_id(b->session).toStdU16String();
	auto meeting = std::make_unique<Meeting>();
	// If a's id orders first, Creator::Offerer gives true == true and a creates; Creator::Answerer
	// gives false == true and b does.
	const bool a_creates = (creator == Creator::Offerer) == a_first;
	meeting->creator = a_creates ? std::move(a) : std::move(b);
	meeting->joiner = a_creates ? std::move(b) : std::move(a);
	meeting->offerer = creator == Creator::Offerer ? meeting->creator.get() : meeting->joiner.get();

	Side &c = *meeting->creator;
	c.session.create_room(QStringLiteral("Duet"));
	if (!c.log.wait_for("status: Pokój połączony — oczekiwanie na PC B"))
		return nullptr;
	for (const std::string &event : c.log.events())
		if (event.rfind("room: ", 0) == 0)
			meeting->invite_code = event.substr(6);
	meeting->joiner->session.join_room(
		QStringLiteral("  %1 ").arg(QString::fromStdString(meeting->invite_code).toLower()));
	return meeting;
}

size_t offers_to(const SignalingProxy &proxy, const QString &addressee)
{
	const std::string to = "\"to_user_id\":\"" + addressee.toStdString() + "\"";
	const auto frames = proxy.frames();
	return size_t(std::count_if(frames.begin(), frames.end(), [&](const std::string &f) {
		return f.find(R"("type":"offer")") != std::string::npos && f.find(to) != std::string::npos;
	}));
}

} // namespace korvan::test
