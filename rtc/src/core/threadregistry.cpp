#include "core/threadregistry.hpp"

#include "core/log.hpp"

#ifdef __linux__
#include <pthread.h>
#endif

#include <algorithm>
#include <list>
#include <mutex>

namespace rtc::impl {

namespace {

struct Orphan {
	std::thread thread;
	std::shared_ptr<std::atomic<bool>> finished;
};

// Never destroyed: threads still in the list at exit would make their destructor terminate.
std::mutex &gMutex = *new std::mutex;
std::list<Orphan> &gOrphans = *new std::list<Orphan>;
// The promises of Cleanup(), kept for the process's life: the joiner must not destroy its promise
// itself, since that would run after its value is set, in code an unloaded module no longer has.
std::list<std::promise<void>> &gCleanupPromises = *new std::list<std::promise<void>>;

// Joins the handed-over threads that are done with their work (they have only their return
// left), so that the list does not grow over a long run.
void reapFinished()
{
	std::list<Orphan> done;
	{
		std::lock_guard<std::mutex> lock(gMutex);
		for (auto it = gOrphans.begin(); it != gOrphans.end();) {
			auto next = std::next(it);
			if (it->finished->load() && it->thread.get_id() != std::this_thread::get_id())
				done.splice(done.end(), gOrphans, it);
			it = next;
		}
	}
	for (auto &orphan : done)
		orphan.thread.join();
}

void handOver(std::thread thread, std::shared_ptr<std::atomic<bool>> finished)
{
	{
		std::lock_guard<std::mutex> lock(gMutex);
		gOrphans.push_back(Orphan{std::move(thread), std::move(finished)});
	}
	reapFinished();
}

// The work's own objects are gone before the thread counts as finished.
std::thread start(const char *name, std::function<void()> work, std::shared_ptr<std::atomic<bool>> finished)
{
	return std::thread([name, work = std::move(work), finished = std::move(finished)]() mutable {
#ifdef __linux__
		pthread_setname_np(pthread_self(), name);
#endif
		guarded("Library thread", work);
		work = nullptr;
		finished->store(true);
	});
}

} // namespace

Thread::Thread(const char *name, std::function<void()> work)
    : mFinished(std::make_shared<std::atomic<bool>>(false)), mThread(start(name, std::move(work), mFinished))
{
}

void Thread::join()
{
	if (mThread.joinable() && !isCurrent())
		mThread.join();
}

Thread::~Thread()
{
	if (!mThread.joinable())
		return;
	if (isCurrent())
		handOver(std::move(mThread), std::move(mFinished));
	else
		mThread.join();
}

namespace threads {

void spawn(const char *name, std::function<void()> work)
{
	auto finished = std::make_shared<std::atomic<bool>>(false);
	std::thread thread = start(name, std::move(work), finished);
	handOver(std::move(thread), std::move(finished));
}

std::shared_future<void> cleanup()
{
	std::promise<void> *promise;
	{
		std::lock_guard<std::mutex> lock(gMutex);
		promise = &gCleanupPromises.emplace_back();
	}
	std::shared_future<void> done = promise->get_future().share();
	// The joiner completes the future only once it has left the library's code entirely: the
	// value is set as the thread exits, after its own frames are gone.
	std::thread([promise] {
		for (;;) {
			std::thread next;
			{
				std::lock_guard<std::mutex> lock(gMutex);
				if (gOrphans.empty())
					break;
				next = std::move(gOrphans.front().thread);
				gOrphans.pop_front();
			}
			next.join();
		}
		promise->set_value_at_thread_exit();
	}).detach();
	return done;
}

} // namespace threads

} // namespace rtc::impl
