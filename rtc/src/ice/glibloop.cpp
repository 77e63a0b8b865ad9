#include "ice/glibloop.hpp"

namespace rtc::impl {

namespace {

gboolean runRepeated(gpointer data)
{
	return (*static_cast<std::function<bool()> *>(data))();
}

template <typename F> void deleteTask(gpointer data)
{
	delete static_cast<F *>(data);
}

} // namespace

GlibLoop::GlibLoop() : mState(std::make_shared<State>())
{
	mState->context.reset(g_main_context_new());
	mState->loop.reset(g_main_loop_new(mState->context.get(), FALSE));
	mThread = std::thread([state = mState] {
		g_main_context_push_thread_default(state->context.get());
		g_main_loop_run(state->loop.get());
		if (auto finally = std::move(state->finally))
			finally();
		g_main_context_pop_thread_default(state->context.get());
	});
}

GlibLoop::~GlibLoop()
{
	stop();
	if (isLoopThread())
		mThread.detach(); // the thread is unwinding into g_main_loop_run, which returns next
	else if (mThread.joinable())
		mThread.join();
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
	task();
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
