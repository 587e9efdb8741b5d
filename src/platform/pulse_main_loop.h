// A threaded main loop of our own under PulseAudio's client library. Internal to the
// platform layer.
//
// The library's own threaded loop wakes its poll through a pipe on every change to an
// event, even when the change comes from its own thread inside a callback, and reads the
// pipe empty before each poll. In a call that was 8 of the speakers' thread's 16 system calls
// per 20 ms period and 3 of the microphone's 10, none of them needed. This loop wakes its
// poll only when another thread changes what it waits for while it waits.
//
// Threads and locks: one loop thread. `mu_` (recursive, like the library's) guards every
// field below it and every event; the loop thread holds it except while it polls and while
// it runs what RunUnlocked queued. Callbacks of events run on the loop thread with `mu_`
// held, which is what the library expects of a threaded loop.
#pragma once

#include <pulse/mainloop-api.h>
#include <sys/types.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/result.h"

struct pa_io_event;
struct pa_time_event;
struct pa_defer_event;

namespace orvy::platform {

class PulseMainLoop {
 public:
  static Result<std::unique_ptr<PulseMainLoop>> Make();
  // Stops the thread when it runs, then frees every event that is left, calling its
  // destroy callback.
  ~PulseMainLoop();
  PulseMainLoop(const PulseMainLoop&) = delete;
  PulseMainLoop& operator=(const PulseMainLoop&) = delete;

  pa_mainloop_api* api() { return &api_; }

  // Starts the loop's thread, named `name` (at most 15 characters).
  Status Start(const char* name);
  // Ends the thread and joins it. Not from the loop's thread, not with the lock held.
  void Stop();

  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }
  // With the lock held once, not on the loop's thread: releases it until Signal (or
  // spuriously) and takes it back.
  void Wait();
  void Signal() { cv_.notify_all(); }

  // Has fn(ud) run once on the loop's thread, without the lock, before it polls next.
  // With the lock held.
  void RunUnlockedLocked(void (*fn)(void*), void* ud);

  // For tests: whether the caller is the loop's thread, how many times another thread woke
  // the poll, and whether the loop waits in its poll now.
  bool InLoopThread() const { return std::this_thread::get_id() == thread_id_; }
  uint64_t WakesLocked() const { return wakes_; }
  bool PollingLocked() const { return polling_; }

 private:
  friend struct LoopApi;
  PulseMainLoop() = default;

  void Run();
  // With the lock held: the poll set or a deadline changed.
  void ChangedLocked();
  void DispatchDefersLocked();
  void DispatchTimersLocked();
  // Frees the events marked dead, calling their destroy callbacks; everything when `all`.
  void CollectLocked(bool all);

  pa_mainloop_api api_{};
  std::recursive_mutex mu_;
  std::condition_variable_any cv_;
  std::thread thread_;
  std::thread::id thread_id_;
  int wake_fd_ = -1;

  // Under mu_.
  std::vector<std::unique_ptr<pa_io_event>> ios_;
  std::vector<std::unique_ptr<pa_time_event>> timers_;
  std::vector<std::unique_ptr<pa_defer_event>> defers_;
  std::vector<std::pair<void (*)(void*), void*>> unlocked_;
  bool polling_ = false;   // the loop thread is in (or just out of) its poll
  bool woken_ = false;     // a wake is written and not yet read
  bool quit_ = false;
  bool dead_events_ = false;
  uint64_t wakes_ = 0;
};

}  // namespace orvy::platform
