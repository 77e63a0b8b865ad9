// A GLib main context with its own thread running a main loop. Work is posted to it; the
// destructor stops the loop and joins the thread, or hands it over to rtc::Cleanup when the
// destructor runs on that very thread. Posted work that throws is logged, never let out.
#pragma once

#include "core/threadregistry.hpp"

#include <glib.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace rtc::impl {

struct GMainContextDeleter {
	void operator()(GMainContext *context) const { g_main_context_unref(context); }
};
struct GMainLoopDeleter {
	void operator()(GMainLoop *loop) const { g_main_loop_unref(loop); }
};
struct GSourceDeleter {
	void operator()(GSource *source) const
	{
		g_source_destroy(source);
		g_source_unref(source);
	}
};
using GMainContextPtr = std::unique_ptr<GMainContext, GMainContextDeleter>;
using GMainLoopPtr = std::unique_ptr<GMainLoop, GMainLoopDeleter>;
using GSourcePtr = std::unique_ptr<GSource, GSourceDeleter>;

class GlibLoop {
public:
	GlibLoop();
	~GlibLoop();

	GlibLoop(const GlibLoop &) = delete;
	GlibLoop &operator=(const GlibLoop &) = delete;

	GMainContext *context() const { return mState->context.get(); }
	bool isLoopThread() const { return mThread.isCurrent(); }

	// Runs `task` on the loop thread (later, even when called from it).
	void post(std::function<void()> task);
	// Runs `task` every `intervalMs` on the loop thread until it returns false or the loop stops.
	void every(unsigned intervalMs, std::function<bool()> task);
	// Stops the loop; `finally` runs on the loop thread once it has stopped.
	void stop(std::function<void()> finally = nullptr);
	// Waits for the loop thread after stop(); does nothing on the loop thread itself.
	void join() { mThread.join(); }

private:
	// Shared with the thread, which may outlive this object when destroyed from inside it.
	struct State {
		GMainContextPtr context;
		GMainLoopPtr loop;
		std::function<void()> finally;
		// Posted tasks travel through this queue rather than through GLib's source list, so the
		// hand-off between threads is a plain mutex that every race checker can see.
		std::mutex tasksMutex;
		std::deque<std::function<void()>> tasks;
	};

	static std::shared_ptr<State> makeState();
	static gboolean runPosted(gpointer data);

	std::shared_ptr<State> mState;
	Thread mThread;
};

} // namespace rtc::impl
