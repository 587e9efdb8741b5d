// A connection to the sound server on a loop thread of its own (pulse_main_loop.h), used by
// the device streams and the capture of other programs' sound. Internal to the platform
// layer.
#pragma once

#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "common/result.h"
#include "platform/pulse_audio.h"
#include "platform/pulse_main_loop.h"

namespace orvy::platform {

// How long a connection, a query or a start may take before it counts as failed: a server
// that hangs must not hang the engine.
inline constexpr pa_usec_t kPulseLimit = 5 * PA_USEC_PER_SEC;
inline constexpr const char* kClient = "Orvy";

// One threaded main loop with its connection. Everything on it runs with the loop's lock
// held: either on the loop's thread (callbacks) or between Lock and Unlock.
class PulseLoop {
 public:
  // `thread` names the loop's thread (at most 15 characters): the library calls each of its
  // threads the same, and a count of wake-ups or a profile by thread could not tell the
  // microphone's from the speakers'.
  //
  // `copied` sends what we write inside the connection's messages instead of in shared
  // memory: a block in shared memory is handed back by the server once it is played, a
  // message of its own that woke the loop's thread a second time for every block.
  static Result<std::unique_ptr<PulseLoop>> Connect(const char* thread, bool copied = false) {
    std::unique_ptr<PulseLoop> loop(new PulseLoop());
    Result<std::unique_ptr<PulseMainLoop>> ml = PulseMainLoop::Make();
    if (!ml.ok()) return ml.error();
    loop->ml_ = std::move(*ml);
    pa_proplist* props = pa_proplist_new();
    if (copied) pa_proplist_sets(props, kNoSharedMemory, "yes");
    loop->ctx_ = pa_context_new_with_proplist(loop->ml_->api(), kClient, props);
    pa_proplist_free(props);
    if (loop->ctx_ == nullptr) return Error("out of memory");
    pa_context_set_state_callback(loop->ctx_, &PulseLoop::OnState, loop.get());
    if (pa_context_connect(loop->ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return loop->LastError();
    if (Status started = loop->ml_->Start(thread); !started.ok()) return started.error();
    loop->Lock();
    bool ready = loop->WaitLocked([&] {
      pa_context_state_t st = pa_context_get_state(loop->ctx_);
      return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
    });
    bool ok = ready && pa_context_get_state(loop->ctx_) == PA_CONTEXT_READY;
    Error err = ready ? loop->LastError() : Error("Timeout");
    loop->Unlock();
    if (!ok) return err;
    return loop;
  }

  ~PulseLoop() {
    if (ml_ == nullptr) return;
    Lock();
    const std::optional<std::chrono::steady_clock::time_point> played = played_;
    const bool answers = ctx_ != nullptr && !failed_;
    Unlock();
    if (played && answers) std::this_thread::sleep_until(*played + kServerHoldsPlayed);
    Lock();
    if (ctx_ != nullptr) {
      pa_context_set_state_callback(ctx_, nullptr, nullptr);
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
      ctx_ = nullptr;
    }
    Unlock();
    // Joins the loop's thread: no callback runs after this.
    ml_->Stop();
  }

  // Has fn run on the loop's thread, without the lock, before what the loop does next.
  // Not with the lock held: the event is queued under it.
  void RunOnThread(void (*fn)()) {
    Lock();
    ml_->RunUnlockedLocked([](void* ud) { reinterpret_cast<void (*)()>(ud)(); }, reinterpret_cast<void*>(fn));
    Unlock();
  }

  void Lock() { ml_->Lock(); }
  void Unlock() { ml_->Unlock(); }
  void Signal() { ml_->Signal(); }
  pa_context* ctx() { return ctx_; }
  bool failed() const { return failed_; }
  // With the lock held: a playback stream of this connection was deleted by the server now.
  void PlaybackEndedLocked() { played_ = std::chrono::steady_clock::now(); }
  // The connection keeps a stream of ours that we no longer own: it takes no new ones.
  void RetireLocked() { retired_ = true; }
  bool retired() const { return retired_; }
  Error LastError() const { return Error(pa_strerror(pa_context_errno(ctx_))); }

  // With the lock held: waits until done() or the limit; false on the limit.
  template <class Done>
  bool WaitLocked(Done done) {
    struct Timer {
      PulseLoop* loop;
      bool expired = false;
    } timer{this};
    pa_time_event* ev = pa_context_rttime_new(
        ctx_, pa_rtclock_now() + kPulseLimit,
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* ud) {
          auto* t = static_cast<Timer*>(ud);
          t->expired = true;
          t->loop->Signal();
        },
        &timer);
    while (!done() && !timer.expired) ml_->Wait();
    bool ok = done();
    if (ev != nullptr) ml_->api()->time_free(ev);
    return ok;
  }

  // With the lock held: runs an operation to its end; false when it did not finish in time
  // or the connection failed.
  bool RunLocked(pa_operation* op) {
    if (op == nullptr) return false;
    bool ok = WaitLocked([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING || failed_; });
    if (!ok) pa_operation_cancel(op);
    pa_operation_unref(op);
    return ok && !failed_;
  }

 private:
  PulseLoop() = default;
  static void OnState(pa_context* c, void* ud) {
    auto* loop = static_cast<PulseLoop*>(ud);
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(c))) loop->failed_ = true;
    loop->Signal();
  }

  std::unique_ptr<PulseMainLoop> ml_;
  pa_context* ctx_ = nullptr;
  std::atomic<bool> failed_{false};
  std::atomic<bool> retired_{false};
  std::optional<std::chrono::steady_clock::time_point> played_;  // under the lock
};

}  // namespace orvy::platform
