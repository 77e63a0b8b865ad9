#include "ice/glibloop.hpp"

#include "core/log.hpp"

namespace rtc::impl {

namespace {

gboolean runRepeated(gpointer data)
{
	bool again = false;
	guarded("Repeated task", [&] { again = (*static_cast<std::function<bool()> *>(data))(); });
	return again;
}

template <typename F> void deleteTask(gpointer data)
{
	delete static_cast<F *>(data);
}

} // namespace

std::shared_ptr<GlibLoop::State> GlibLoop::makeState()
{
	auto state = std::make_shared<State>();
	state->context.reset(g_main_context_new());
	state->loop.reset(g_main_loop_new(state->context.get(), FALSE));
	return state;
}

GlibLoop::GlibLoop()
    : mState(makeState()), mThread("rtc-ice", [state = mState] {
	      g_main_context_push_thread_default(state->context.get());
	      g_main_loop_run(state->loop.get());
	      if (auto finally = std::move(state->finally))
		      finally();
	      g_main_context_pop_thread_default(state->context.get());
      })
{
}

GlibLoop::~GlibLoop()
{
	stop();
	// mThread joins here, or is handed over when this runs on the loop thread itself.
}

gboolean GlibLoop::runPosted(gpointer data)
{
	auto *state = static_cast<State *>(data);
	std::function<void()> task;
	{
		std::lock_guard<std::mutex> lock(state->tasksMutex);
		if (state->tasks.empty())
			return G_SOURCE_REMOVE;
		task = std::move(state->tasks.front());
		state->tasks.pop_front();
	}
	guarded("Posted task", task);
	return G_SOURCE_REMOVE;
}

void GlibLoop::post(std::function<void()> task)
{
	{
		std::lock_guard<std::mutex> lock(mState->tasksMutex);
		mState->tasks.push_back(std::move(task));
	}
	// One wake-up per task keeps the order of posting; the state outlives every source of its
	// context, as the loop thread holds it until the context is gone.
	GSource *source = g_idle_source_new();
	g_source_set_priority(source, G_PRIORITY_DEFAULT);
	g_source_set_callback(source, runPosted, mState.get(), nullptr);
	g_source_attach(source, mState->context.get());
	g_source_unref(source);
}

void GlibLoop::every(unsigned intervalMs, std::function<bool()> task)
{
	GSource *source = g_timeout_source_new(intervalMs);
	g_source_set_callback(source, runRepeated, new std::function<bool()>(std::move(task)),
			      deleteTask<std::function<bool()>>);
	g_source_attach(source, mState->context.get());
	g_source_unref(source);
}

void GlibLoop::stop(std::function<void()> finally)
{
	// A raw pointer: the thread keeps the state alive while this can run, and a reference held
	// by a source of the context itself would never be released.
	post([state = mState.get(), finally = std::move(finally)]() mutable {
		if (finally)
			state->finally = std::move(finally);
		g_main_loop_quit(state->loop.get());
	});
}

} // namespace rtc::impl
