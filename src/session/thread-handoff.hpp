// Hands work from library threads to one QObject's thread. The object's owner closes the hand-off
// before the object dies, so a late library callback never touches a destroyed object.
#pragma once

#include <QObject>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace korvan {

class ThreadHandoff : public std::enable_shared_from_this<ThreadHandoff> {
public:
	explicit ThreadHandoff(QObject *target) : target(target) {}

	// Any thread. On the target's own thread the work runs at once, elsewhere it is queued for it;
	// after close() it is dropped.
	void post(std::function<void()> work);
	// Only on the target's thread.
	void close();

private:
	void run_queued();

	std::mutex mutex;
	QObject *target;
	// The work itself waits here, under this mutex, rather than inside Qt's event queue, so that
	// race checkers see the hand-over; Qt only carries the wake-up.
	std::deque<std::function<void()>> queue;
	bool wake_pending = false;
};

} // namespace korvan
