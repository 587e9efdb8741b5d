#include "rtc/glib_loop.h"

#include <pthread.h>

#include <condition_variable>
#include <mutex>

namespace orvy::rtc {

namespace {

struct Task {
  std::function<void()> fn;
};

gboolean RunTask(gpointer data) {
  auto* task = static_cast<Task*>(data);
  if (task->fn) task->fn();
  return G_SOURCE_REMOVE;
}

void DeleteTask(gpointer data) { delete static_cast<Task*>(data); }

void Attach(GMainContext* context, GSource* source, std::function<void()> fn) {
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, RunTask, new Task{std::move(fn)}, DeleteTask);
  g_source_attach(source, context);
  g_source_unref(source);
}

// What RunSync waits on: `done` is set by the task's destroy notify, which runs both
// after the task ran and when the loop drops it unrun, so a waiter is never stranded.
struct SyncState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool ran = false;
};

struct SyncTask {
  const std::function<void()>* fn;
  std::shared_ptr<SyncState> state;
};

gboolean RunSyncTask(gpointer data) {
  auto* task = static_cast<SyncTask*>(data);
  (*task->fn)();
  std::lock_guard lock(task->state->mu);
  task->state->ran = true;
  return G_SOURCE_REMOVE;
}

void FinishSyncTask(gpointer data) {
  auto* task = static_cast<SyncTask*>(data);
  {
    std::lock_guard lock(task->state->mu);
    task->state->done = true;
  }
  task->state->cv.notify_all();
  delete task;
}

}  // namespace

std::shared_ptr<GlibLoop> GlibLoop::Start(const std::string& name) {
  std::shared_ptr<GlibLoop> self(new GlibLoop());
  self->context_ = g_main_context_new();
  self->loop_ = g_main_loop_new(self->context_, FALSE);
  // The thread keeps its own references: when the last owner lets go on the loop
  // thread itself, the thread is detached and must outlive the object.
  GMainContext* context = g_main_context_ref(self->context_);
  GMainLoop* loop = g_main_loop_ref(self->loop_);
  std::string thread_name = name.substr(0, 15);
  self->thread_ = std::thread([context, loop, thread_name] {
    pthread_setname_np(pthread_self(), thread_name.c_str());
    g_main_context_push_thread_default(context);
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(context);
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  });
  self->thread_id_ = self->thread_.get_id();
  return self;
}

GlibLoop::~GlibLoop() {
  // A quit before the thread reaches g_main_loop_run would be lost; post it instead,
  // so it runs once the loop is iterating.
  GMainLoop* loop = g_main_loop_ref(loop_);
  Attach(context_, g_idle_source_new(), [loop] { g_main_loop_quit(loop); });
  if (OnLoopThread()) {
    thread_.detach();
  } else if (thread_.joinable()) {
    thread_.join();
  }
  g_main_loop_unref(loop);
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

bool GlibLoop::OnLoopThread() const { return std::this_thread::get_id() == thread_id_; }

void GlibLoop::Post(std::function<void()> fn) { Attach(context_, g_idle_source_new(), std::move(fn)); }

void GlibLoop::PostDelayed(std::chrono::milliseconds delay, std::function<void()> fn) {
  auto ms = delay.count() < 0 ? 0 : static_cast<guint>(delay.count());
  Attach(context_, g_timeout_source_new(ms), std::move(fn));
}

bool GlibLoop::RunSync(const std::function<void()>& fn) {
  if (OnLoopThread()) {
    fn();
    return true;
  }
  auto state = std::make_shared<SyncState>();
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, RunSyncTask, new SyncTask{&fn, state}, FinishSyncTask);
  g_source_attach(source, context_);
  g_source_unref(source);
  std::unique_lock lock(state->mu);
  state->cv.wait(lock, [&] { return state->done; });
  return state->ran;
}

void LoopTimer::Schedule(std::chrono::milliseconds delay, std::function<void()> fn) {
  Cancel();
  fn_ = std::move(fn);
  auto ms = delay.count() < 0 ? 0 : static_cast<guint>(delay.count());
  source_ = g_timeout_source_new(ms);
  g_source_set_callback(source_, Fire, this, nullptr);
  g_source_attach(source_, context_);
}

void LoopTimer::Cancel() {
  if (source_ == nullptr) return;
  g_source_destroy(source_);
  g_source_unref(source_);
  source_ = nullptr;
  fn_ = nullptr;
}

gboolean LoopTimer::Fire(gpointer data) {
  auto* self = static_cast<LoopTimer*>(data);
  g_source_unref(self->source_);
  self->source_ = nullptr;
  // The callback may re-arm this timer or destroy its owner: touch nothing after it.
  auto fn = std::move(self->fn_);
  self->fn_ = nullptr;
  if (fn) fn();
  return G_SOURCE_REMOVE;
}

}  // namespace orvy::rtc
