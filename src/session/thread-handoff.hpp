// Hands work from library threads to one QObject's thread. The object's owner closes the hand-off
// before the object dies, so a late library callback never touches a destroyed object.
#pragma once

#include <QObject>

#include <functional>
#include <mutex>

namespace korvan {

class ThreadHandoff {
public:
	explicit ThreadHandoff(QObject *target) : target(target) {}

	// Any thread. On the target's own thread the work runs at once, elsewhere it is queued for it;
	// after close() it is dropped.
	void post(std::function<void()> work);
	// Only on the target's thread.
	void close();

private:
	std::mutex mutex;
	QObject *target;
};

} // namespace korvan
