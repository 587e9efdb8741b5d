#include "platform/pulse_main_loop.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

using orvy::platform::PulseMainLoop;

struct pa_io_event {
  PulseMainLoop* loop;
  int fd;
  pa_io_event_flags_t events;
  pa_io_event_cb_t cb;
  void* ud;
  pa_io_event_destroy_cb_t destroy = nullptr;
  bool dead = false;
};

struct pa_time_event {
  PulseMainLoop* loop;
  bool enabled = false;
  uint64_t deadline = 0;  // on the monotonic clock, in microseconds
  timeval tv{};           // as the library gave it, handed back to the callback
  pa_time_event_cb_t cb;
  void* ud;
  pa_time_event_destroy_cb_t destroy = nullptr;
  bool dead = false;
};

struct pa_defer_event {
  PulseMainLoop* loop;
  bool enabled = true;
  pa_defer_event_cb_t cb;
  void* ud;
  pa_defer_event_destroy_cb_t destroy = nullptr;
  bool dead = false;
};

namespace orvy::platform {
namespace {

constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();

uint64_t Micros(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// The library hands a loop that is not its own the time of day (its own loop gets times on
// the monotonic clock, marked by this bit in tv_usec; taken as such should one come). The
// deadline is kept on the monotonic clock from the moment it is set, so a later change of
// the time of day does not move it.
constexpr suseconds_t kMonotonicMark = suseconds_t{1} << 30;

uint64_t DeadlineOf(const timeval& tv) {
  if ((tv.tv_usec & kMonotonicMark) != 0) {
    return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec & ~kMonotonicMark);
  }
  const int64_t at = int64_t{tv.tv_sec} * 1000000 + tv.tv_usec;
  const int64_t wall = static_cast<int64_t>(Micros(CLOCK_REALTIME));
  const uint64_t now = Micros(CLOCK_MONOTONIC);
  const int64_t ahead = at - wall;
  if (ahead <= 0) return static_cast<uint64_t>(-ahead) >= now ? 0 : now - static_cast<uint64_t>(-ahead);
  return now + static_cast<uint64_t>(ahead);
}

short ToPoll(pa_io_event_flags_t f) {
  return static_cast<short>(((f & PA_IO_EVENT_INPUT) ? POLLIN : 0) | ((f & PA_IO_EVENT_OUTPUT) ? POLLOUT : 0) |
                            ((f & PA_IO_EVENT_HANGUP) ? POLLHUP : 0) | ((f & PA_IO_EVENT_ERROR) ? POLLERR : 0));
}

pa_io_event_flags_t FromPoll(short r) {
  return static_cast<pa_io_event_flags_t>(((r & POLLIN) ? PA_IO_EVENT_INPUT : 0) |
                                          ((r & POLLOUT) ? PA_IO_EVENT_OUTPUT : 0) |
                                          ((r & POLLHUP) ? PA_IO_EVENT_HANGUP : 0) |
                                          ((r & (POLLERR | POLLNVAL)) ? PA_IO_EVENT_ERROR : 0));
}

}  // namespace

// The table the library calls through. Every entry runs with the loop's lock held: on the
// loop's thread inside a callback, or on another thread between Lock and Unlock.
struct LoopApi {
  static PulseMainLoop* Of(pa_mainloop_api* a) { return static_cast<PulseMainLoop*>(a->userdata); }

  static pa_io_event* IoNew(pa_mainloop_api* a, int fd, pa_io_event_flags_t events, pa_io_event_cb_t cb, void* ud) {
    PulseMainLoop* l = Of(a);
    l->ios_.push_back(std::make_unique<pa_io_event>(pa_io_event{l, fd, events, cb, ud}));
    l->ChangedLocked();
    return l->ios_.back().get();
  }
  static void IoEnable(pa_io_event* e, pa_io_event_flags_t events) {
    if (e->events == events) return;
    e->events = events;
    e->loop->ChangedLocked();
  }
  static void IoFree(pa_io_event* e) {
    e->dead = true;
    e->loop->dead_events_ = true;
    e->loop->ChangedLocked();
  }
  static void IoSetDestroy(pa_io_event* e, pa_io_event_destroy_cb_t cb) { e->destroy = cb; }

  static pa_time_event* TimeNew(pa_mainloop_api* a, const timeval* tv, pa_time_event_cb_t cb, void* ud) {
    PulseMainLoop* l = Of(a);
    auto e = std::make_unique<pa_time_event>();
    e->loop = l;
    e->cb = cb;
    e->ud = ud;
    l->timers_.push_back(std::move(e));
    pa_time_event* made = l->timers_.back().get();
    TimeRestart(made, tv);
    return made;
  }
  static void TimeRestart(pa_time_event* e, const timeval* tv) {
    e->enabled = tv != nullptr;
    if (tv != nullptr) {
      e->tv = *tv;
      e->deadline = DeadlineOf(*tv);
    }
    e->loop->ChangedLocked();
  }
  static void TimeFree(pa_time_event* e) {
    e->dead = true;
    e->loop->dead_events_ = true;
  }
  static void TimeSetDestroy(pa_time_event* e, pa_time_event_destroy_cb_t cb) { e->destroy = cb; }

  static pa_defer_event* DeferNew(pa_mainloop_api* a, pa_defer_event_cb_t cb, void* ud) {
    PulseMainLoop* l = Of(a);
    auto e = std::make_unique<pa_defer_event>();
    e->loop = l;
    e->cb = cb;
    e->ud = ud;
    l->defers_.push_back(std::move(e));
    l->ChangedLocked();
    return l->defers_.back().get();
  }
  static void DeferEnable(pa_defer_event* e, int b) {
    const bool on = b != 0;
    if (e->enabled == on) return;
    e->enabled = on;
    if (on) e->loop->ChangedLocked();
  }
  static void DeferFree(pa_defer_event* e) {
    e->dead = true;
    e->loop->dead_events_ = true;
  }
  static void DeferSetDestroy(pa_defer_event* e, pa_defer_event_destroy_cb_t cb) { e->destroy = cb; }

  static void Quit(pa_mainloop_api* a, int) {
    PulseMainLoop* l = Of(a);
    l->quit_ = true;
    l->ChangedLocked();
  }
};

Result<std::unique_ptr<PulseMainLoop>> PulseMainLoop::Make() {
  std::unique_ptr<PulseMainLoop> l(new PulseMainLoop());
  l->wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (l->wake_fd_ < 0) return Error(std::string("sound loop: eventfd: ") + std::strerror(errno));
  l->api_ = pa_mainloop_api{l.get(),
                            &LoopApi::IoNew,
                            &LoopApi::IoEnable,
                            &LoopApi::IoFree,
                            &LoopApi::IoSetDestroy,
                            &LoopApi::TimeNew,
                            &LoopApi::TimeRestart,
                            &LoopApi::TimeFree,
                            &LoopApi::TimeSetDestroy,
                            &LoopApi::DeferNew,
                            &LoopApi::DeferEnable,
                            &LoopApi::DeferFree,
                            &LoopApi::DeferSetDestroy,
                            &LoopApi::Quit};
  return l;
}

PulseMainLoop::~PulseMainLoop() {
  Stop();
  {
    std::lock_guard<std::recursive_mutex> lk(mu_);
    CollectLocked(true);
  }
  if (wake_fd_ >= 0) close(wake_fd_);
}

Status PulseMainLoop::Start(const char* name) {
  std::lock_guard<std::recursive_mutex> lk(mu_);
  if (thread_.joinable()) return Error("sound loop: already started");
  quit_ = false;
  std::string n = std::string(name).substr(0, 15);
  try {
    // The thread takes the lock first thing, so thread_id_ is set before it runs anything.
    thread_ = std::thread([this, n] {
      pthread_setname_np(pthread_self(), n.c_str());
      Run();
    });
  } catch (const std::system_error& e) {
    return Error(std::string("sound loop: ") + e.what());
  }
  thread_id_ = thread_.get_id();
  return Ok();
}

void PulseMainLoop::Stop() {
  {
    std::lock_guard<std::recursive_mutex> lk(mu_);
    if (!thread_.joinable()) return;
    quit_ = true;
    ChangedLocked();
  }
  thread_.join();
  std::lock_guard<std::recursive_mutex> lk(mu_);
  thread_ = std::thread();
  thread_id_ = std::thread::id();
}

void PulseMainLoop::Wait() { cv_.wait(mu_); }

void PulseMainLoop::RunUnlockedLocked(void (*fn)(void*), void* ud) {
  unlocked_.emplace_back(fn, ud);
  ChangedLocked();
}

void PulseMainLoop::ChangedLocked() {
  // polling_ is false while the loop's own thread runs callbacks (it builds the next poll
  // after they return) and before the thread starts: only a poll in progress needs waking,
  // which is always another thread's change, and once is enough until it has woken.
  if (!polling_ || woken_) return;
  woken_ = true;
  ++wakes_;
  const uint64_t one = 1;
  // The counter cannot overflow with one write per wake; EAGAIN would mean it is set anyway.
  [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof one);
}

void PulseMainLoop::DispatchDefersLocked() {
  // By index: a callback may add events (they run next turn) or free them.
  const size_t n = defers_.size();
  for (size_t i = 0; i < n && !quit_; ++i) {
    pa_defer_event* e = defers_[i].get();
    if (e->dead || !e->enabled) continue;
    e->cb(&api_, e, e->ud);
  }
}

void PulseMainLoop::DispatchTimersLocked() {
  const uint64_t now = Micros(CLOCK_MONOTONIC);
  const size_t n = timers_.size();
  for (size_t i = 0; i < n && !quit_; ++i) {
    pa_time_event* e = timers_[i].get();
    if (e->dead || !e->enabled || e->deadline > now) continue;
    // One shot: the callback restarts it when it wants another.
    e->enabled = false;
    e->cb(&api_, e, &e->tv, e->ud);
  }
}

void PulseMainLoop::CollectLocked(bool all) {
  // Freed events are kept until here so that a callback may free any event, its own too,
  // while the loop still holds pointers to them. Their destroy callbacks run after the
  // lists are settled: they may free or make events themselves.
  do {
    dead_events_ = false;
    std::vector<std::unique_ptr<pa_io_event>> ios;
    std::vector<std::unique_ptr<pa_time_event>> timers;
    std::vector<std::unique_ptr<pa_defer_event>> defers;
    auto sweep = [all](auto& from, auto& to) {
      for (auto it = from.begin(); it != from.end();) {
        if (all || (*it)->dead) {
          to.push_back(std::move(*it));
          it = from.erase(it);
        } else {
          ++it;
        }
      }
    };
    sweep(ios_, ios);
    sweep(timers_, timers);
    sweep(defers_, defers);
    auto destroy = [this](auto& list) {
      for (auto& e : list)
        if (e->destroy != nullptr) e->destroy(&api_, e.get(), e->ud);
    };
    destroy(ios);
    destroy(timers);
    destroy(defers);
  } while (all ? !(ios_.empty() && timers_.empty() && defers_.empty()) : dead_events_);
}

void PulseMainLoop::Run() {
  std::unique_lock<std::recursive_mutex> lk(mu_);
  std::vector<pollfd> fds;
  std::vector<pa_io_event*> polled;
  while (!quit_) {
    if (!unlocked_.empty()) {
      std::vector<std::pair<void (*)(void*), void*>> run;
      run.swap(unlocked_);
      lk.unlock();
      for (auto& [fn, ud] : run) fn(ud);
      lk.lock();
      continue;
    }
    DispatchDefersLocked();
    if (dead_events_) CollectLocked(false);
    if (quit_) break;

    fds.clear();
    polled.clear();
    fds.push_back(pollfd{wake_fd_, POLLIN, 0});
    polled.push_back(nullptr);
    for (auto& e : ios_) {
      if (e->dead || e->events == 0) continue;
      fds.push_back(pollfd{e->fd, ToPoll(e->events), 0});
      polled.push_back(e.get());
    }
    uint64_t deadline = kNever;
    for (auto& e : defers_) {
      if (!e->dead && e->enabled) deadline = 0;
    }
    for (auto& e : timers_) {
      if (!e->dead && e->enabled && e->deadline < deadline) deadline = e->deadline;
    }
    timespec wait{};
    timespec* limit = nullptr;
    if (deadline != kNever) {
      const uint64_t now = deadline == 0 ? 0 : Micros(CLOCK_MONOTONIC);
      const uint64_t us = deadline > now ? deadline - now : 0;
      wait.tv_sec = static_cast<time_t>(us / 1000000u);
      wait.tv_nsec = static_cast<long>(us % 1000000u) * 1000;
      limit = &wait;
    }

    polling_ = true;
    lk.unlock();
    const int got = ppoll(fds.data(), fds.size(), limit, nullptr);
    lk.lock();
    polling_ = false;
    if (got < 0) continue;  // EINTR; nothing else can fail with valid arguments

    if (fds[0].revents != 0) {
      uint64_t count = 0;
      [[maybe_unused]] ssize_t n = read(wake_fd_, &count, sizeof count);
      woken_ = false;
    }
    DispatchTimersLocked();
    for (size_t i = 1; i < fds.size() && !quit_; ++i) {
      pa_io_event* e = polled[i];
      if (fds[i].revents == 0 || e->dead) continue;
      const auto flags = static_cast<pa_io_event_flags_t>(
          FromPoll(fds[i].revents) & (e->events | PA_IO_EVENT_HANGUP | PA_IO_EVENT_ERROR));
      if (flags != 0) e->cb(&api_, e, e->fd, flags, e->ud);
    }
  }
}

}  // namespace orvy::platform
