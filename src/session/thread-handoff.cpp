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
	queue.push_back(std::move(work));
	if (wake_pending)
		return;
	wake_pending = true;
	// Posted under the lock: close() cannot finish while the target is being addressed. Qt drops
	// the wake-up when the target is deleted before it runs.
	QMetaObject::invokeMethod(
		target, [self = shared_from_this()]() { self->run_queued(); }, Qt::QueuedConnection);
}

void ThreadHandoff::run_queued()
{
	std::deque<std::function<void()>> batch;
	{
		std::lock_guard<std::mutex> lock(mutex);
		batch.swap(queue);
		wake_pending = false;
	}
	for (std::function<void()> &work : batch) {
		// A piece of work may end the target's life; the rest is then dropped.
		{
			std::lock_guard<std::mutex> lock(mutex);
			if (!target)
				return;
		}
		work();
	}
}

void ThreadHandoff::close()
{
	std::lock_guard<std::mutex> lock(mutex);
	target = nullptr;
	queue.clear();
}

} // namespace korvan
