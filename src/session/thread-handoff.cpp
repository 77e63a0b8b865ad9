#include "thread-handoff.hpp"

#include <QThread>

#include <utility>

namespace korvan {

void ThreadHandoff::post(std::function<void()> work)
{
	std::unique_lock<std::mutex> lock(mutex);
	if (!target)
		return;
	if (QThread::currentThread() == target->thread()) {
		// Closing happens on this same thread, so the target cannot go away meanwhile; running
		// without the lock lets the work trigger further callbacks that post again.
		lock.unlock();
		work();
		return;
	}
	// Queued under the lock: close() cannot finish while the target is being addressed. Qt drops
	// queued calls to an object that is deleted before they run.
	QMetaObject::invokeMethod(target, std::move(work), Qt::QueuedConnection);
}

void ThreadHandoff::close()
{
	std::lock_guard<std::mutex> lock(mutex);
	target = nullptr;
}

} // namespace korvan
