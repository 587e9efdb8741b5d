// GlibLoop: one thread iterating one GMainContext. The engine's ICE agents (libnice)
// live on it: their timers, socket reads, signals and our DTLS work all run there, so
// an agent and its SSL object are only ever touched from that one thread.
//
// Thread rules: Post and RunSync may be called from any thread. RunSync runs the
// function inline when called on the loop thread itself (so a callback may call back
// into a transport without deadlocking). Functions still queued when the loop stops
// are dropped unrun. The functions travel through our own mutex-guarded queue, not
// through GLib's source data, so the hand-over is visible to the thread sanitiser
// (GLib's own locks are not).
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace orvy::rtc {

class GlibLoop {
 public:
  // Starts the thread; `name` shows in debuggers (at most 15 characters).
  static std::shared_ptr<GlibLoop> Start(const std::string& name);
  ~GlibLoop();
  GlibLoop(const GlibLoop&) = delete;
  GlibLoop& operator=(const GlibLoop&) = delete;

  GMainContext* context() const { return context_; }
  bool OnLoopThread() const;

  // Queues fn to run on the loop thread.
  void Post(std::function<void()> fn);
  // Runs fn on the loop thread after the delay. Fire and forget: fn must hold what it uses.
  void PostDelayed(std::chrono::milliseconds delay, std::function<void()> fn);
  // Runs fn on the loop thread and waits for it; inline when already there.
  // Returns false (fn not run) when the loop has stopped.
  bool RunSync(const std::function<void()>& fn);

 private:
  struct Queue;
  GlibLoop() = default;

  std::shared_ptr<Queue> queue_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::thread::id thread_id_;
};

// A one-shot timer on a GlibLoop, re-armable. Use it only on the loop thread; the
// owner must Cancel (or destroy) it there before the callback's captures go away.
class LoopTimer {
 public:
  explicit LoopTimer(GMainContext* context) : context_(context) {}
  ~LoopTimer() { Cancel(); }
  LoopTimer(const LoopTimer&) = delete;
  LoopTimer& operator=(const LoopTimer&) = delete;

  // Replaces any pending shot.
  void Schedule(std::chrono::milliseconds delay, std::function<void()> fn);
  void Cancel();
  bool pending() const { return source_ != nullptr; }

 private:
  static gboolean Fire(gpointer self);

  GMainContext* context_;
  GSource* source_ = nullptr;
  std::function<void()> fn_;
};

}  // namespace orvy::rtc
