#include "rtc/glib_loop.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

namespace orvy::rtc {

// The functions waiting for the loop. Sources carry only the queue's address (a plain
// value): the thread keeps the queue alive until the context is gone.
struct GlibLoop::Queue {
  std::mutex mu;  // guards both containers
  std::deque<std::function<void()>> ready;
  std::map<GSource*, std::function<void()>> delayed;

  static gboolean RunReady(gpointer data) {
    auto* q = static_cast<Queue*>(data);
    std::function<void()> fn;
    {
      std::lock_guard lock(q->mu);
      if (q->ready.empty()) return G_SOURCE_REMOVE;
      fn = std::move(q->ready.front());
      q->ready.pop_front();
    }
    if (fn) fn();
    return G_SOURCE_REMOVE;
  }

  static gboolean RunDelayed(gpointer data) {
    auto* q = static_cast<Queue*>(data);
    std::function<void()> fn;
    {
      std::lock_guard lock(q->mu);
      auto it = q->delayed.find(g_main_current_source());
      if (it == q->delayed.end()) return G_SOURCE_REMOVE;
      fn = std::move(it->second);
      q->delayed.erase(it);
    }
    if (fn) fn();
    return G_SOURCE_REMOVE;
  }
};

namespace {

// Tells a RunSync caller that its function ran or was dropped: set when the task that
// holds it is destroyed, which happens either way.
struct SyncState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool ran = false;
};
struct SyncDone {
  std::shared_ptr<SyncState> state;
  ~SyncDone() {
    if (!state) return;
    {
      std::lock_guard lock(state->mu);
      state->done = true;
    }
    state->cv.notify_all();
  }
};

}  // namespace

std::shared_ptr<GlibLoop> GlibLoop::Start(const std::string& name) {
  std::shared_ptr<GlibLoop> self(new GlibLoop());
  self->queue_ = std::make_shared<Queue>();
  self->context_ = g_main_context_new();
  self->loop_ = g_main_loop_new(self->context_, FALSE);
  // The thread keeps its own references: when the last owner lets go on the loop
  // thread itself, the thread is detached and must outlive the object.
  GMainContext* context = g_main_context_ref(self->context_);
  GMainLoop* loop = g_main_loop_ref(self->loop_);
  std::shared_ptr<Queue> queue = self->queue_;
  std::string thread_name = name.substr(0, 15);
  self->thread_ = std::thread([context, loop, queue, thread_name] {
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
  GMainLoop* loop = loop_;
  Post([loop] { g_main_loop_quit(loop); });
  if (OnLoopThread()) {
    thread_.detach();
  } else if (thread_.joinable()) {
    thread_.join();
  }
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

bool GlibLoop::OnLoopThread() const { return std::this_thread::get_id() == thread_id_; }

void GlibLoop::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(queue_->mu);
    queue_->ready.push_back(std::move(fn));
  }
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, &Queue::RunReady, queue_.get(), nullptr);
  g_source_attach(source, context_);
  g_source_unref(source);
}

void GlibLoop::PostDelayed(std::chrono::milliseconds delay, std::function<void()> fn) {
  auto ms = delay.count() < 0 ? 0 : static_cast<guint>(delay.count());
  GSource* source = g_timeout_source_new(ms);
  g_source_set_callback(source, &Queue::RunDelayed, queue_.get(), nullptr);
  {
    std::lock_guard lock(queue_->mu);
    queue_->delayed[source] = std::move(fn);
  }
  g_source_attach(source, context_);
  g_source_unref(source);
}

bool GlibLoop::RunSync(const std::function<void()>& fn) {
  if (OnLoopThread()) {
    fn();
    return true;
  }
  auto state = std::make_shared<SyncState>();
  auto done = std::make_shared<SyncDone>();
  done->state = state;
  Post([&fn, done = std::move(done)] {
    fn();
    std::lock_guard lock(done->state->mu);
    done->state->ran = true;
  });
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
