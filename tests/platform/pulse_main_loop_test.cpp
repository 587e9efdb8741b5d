// The sound loop under PulseAudio's client library, driven through the table the library
// calls: io on a pipe, timers, deferred events, frees from inside callbacks, and when the
// poll is woken.
#include "platform/pulse_main_loop.h"

#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace orvy::platform {
namespace {

using namespace std::chrono_literals;

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    close(r);
    close(w);
  }
};

std::unique_ptr<PulseMainLoop> Started() {
  auto loop = PulseMainLoop::Make();
  EXPECT_TRUE(loop.ok());
  EXPECT_TRUE((*loop)->Start("test-loop").ok());
  return std::move(*loop);
}

// Until the loop waits in its poll (or 10 s).
bool AwaitPolling(PulseMainLoop& loop) {
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    loop.Lock();
    const bool polling = loop.PollingLocked();
    loop.Unlock();
    if (polling) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// With the lock held: until done() (checked with the lock held) or 10 s. It looks every
// millisecond rather than waiting for a signal, which has no limit.
template <class Done>
bool AwaitLocked(PulseMainLoop& loop, Done done) {
  for (auto until = std::chrono::steady_clock::now() + 10s; !done();) {
    if (std::chrono::steady_clock::now() >= until) return false;
    loop.Unlock();
    std::this_thread::sleep_for(1ms);
    loop.Lock();
  }
  return true;
}

timeval WallIn(std::chrono::microseconds d) {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  const int64_t us = int64_t{tv.tv_sec} * 1000000 + tv.tv_usec + d.count();
  return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

// What a stream's period does on the loop's thread: its io callback changes events (a
// deferred send, a timer, its own flags). None of it may wake the poll through the wake-up
// descriptor: the poll is built again after the callback returns.
TEST(PulseMainLoop, ChangesOnItsOwnThreadDoNotWakeThePoll) {
  auto loop = Started();
  pa_mainloop_api* api = loop->api();
  Pipe p;
  struct State {
    PulseMainLoop* loop;
    pa_mainloop_api* api;
    pa_defer_event* send = nullptr;
    pa_time_event* timer = nullptr;
    int reads = 0, sends = 0;
    bool on_loop_thread = true;
  } st{loop.get(), api};
  loop->Lock();
  st.send = api->defer_new(
      api,
      [](pa_mainloop_api* a, pa_defer_event* e, void* ud) {
        auto* s = static_cast<State*>(ud);
        a->defer_enable(e, 0);
        ++s->sends;
        s->loop->Signal();
      },
      &st);
  api->defer_enable(st.send, 0);
  st.timer = api->time_new(api, nullptr, [](pa_mainloop_api*, pa_time_event*, const timeval*, void*) {}, nullptr);
  api->io_new(
      api, p.r, PA_IO_EVENT_INPUT,
      [](pa_mainloop_api* a, pa_io_event* e, int fd, pa_io_event_flags_t, void* ud) {
        auto* s = static_cast<State*>(ud);
        s->on_loop_thread = s->on_loop_thread && s->loop->InLoopThread();
        char c;
        ASSERT_EQ(read(fd, &c, 1), 1);
        ++s->reads;
        a->defer_enable(s->send, 1);
        const timeval later = WallIn(3600s);
        a->time_restart(s->timer, &later);
        a->io_enable(e, static_cast<pa_io_event_flags_t>(PA_IO_EVENT_INPUT | PA_IO_EVENT_HANGUP));
        a->io_enable(e, PA_IO_EVENT_INPUT);
      },
      &st);
  loop->Unlock();
  ASSERT_TRUE(AwaitPolling(*loop));
  // The wake counter is read only now: the events above were made while the loop polled.
  loop->Lock();
  const uint64_t before = loop->WakesLocked();
  loop->Unlock();
  for (int i = 1; i <= 20; ++i) {
    ASSERT_EQ(write(p.w, "x", 1), 1);
    loop->Lock();
    const bool sent = AwaitLocked(*loop, [&] { return st.sends == i; });
    loop->Unlock();
    ASSERT_TRUE(sent) << i;
  }
  loop->Lock();
  EXPECT_EQ(st.reads, 20);
  EXPECT_TRUE(st.on_loop_thread);
  EXPECT_EQ(loop->WakesLocked() - before, 0u);
  loop->Unlock();
  loop->Stop();
}

// A timer set from another thread while the loop waits with no deadline: only the wake
// lets it fire. Each kind of time the library may hand a loop fires at its time, not before.
TEST(PulseMainLoop, ATimerFromAnotherThreadWakesThePollAndFiresAtItsTime) {
  struct Case {
    const char* name;
    bool monotonic;  // marked as the library's own clock, as it hands its own loop
  };
  for (const Case& c : {Case{"time of day", false}, Case{"monotonic, marked", true}}) {
    SCOPED_TRACE(c.name);
    auto loop = Started();
    pa_mainloop_api* api = loop->api();
    ASSERT_TRUE(AwaitPolling(*loop));
    struct Fired {
      PulseMainLoop* loop;
      std::chrono::steady_clock::time_point at{};
      int count = 0;
      timeval tv{};
    } fired{loop.get()};
    // Before the time is made: it fires no earlier than 30 ms after this.
    const auto set = std::chrono::steady_clock::now();
    timeval when{};
    if (c.monotonic) {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      const int64_t us = int64_t{now.tv_sec} * 1000000 + now.tv_nsec / 1000 + 30000;
      when = timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000 | (1 << 30))};
    } else {
      when = WallIn(30ms);
    }
    loop->Lock();
    api->time_new(
        api, &when,
        [](pa_mainloop_api*, pa_time_event*, const timeval* tv, void* ud) {
          auto* f = static_cast<Fired*>(ud);
          f->at = std::chrono::steady_clock::now();
          f->tv = *tv;
          ++f->count;
          f->loop->Signal();
        },
        &fired);
    const bool ok = AwaitLocked(*loop, [&] { return fired.count == 1; });
    EXPECT_TRUE(ok);
    EXPECT_GE(fired.at - set, 30ms);
    EXPECT_EQ(fired.tv.tv_sec, when.tv_sec);
    EXPECT_EQ(fired.tv.tv_usec, when.tv_usec);
    EXPECT_EQ(loop->WakesLocked(), 1u);
    loop->Unlock();
    // One shot: it does not fire again by itself.
    std::this_thread::sleep_for(50ms);
    loop->Lock();
    EXPECT_EQ(fired.count, 1);
    loop->Unlock();
    loop->Stop();
  }
}

// The library frees events from inside callbacks, its own event's too, and leaves some to
// the loop's end: each destroy callback runs once, after the callback that freed it.
TEST(PulseMainLoop, FreedEventsAreDestroyedOnceAndTheRestWithTheLoop) {
  auto loop = Started();
  pa_mainloop_api* api = loop->api();
  Pipe p;
  struct State {
    PulseMainLoop* loop;
    pa_time_event* timer = nullptr;
    int io_destroyed = 0, timer_destroyed = 0, defer_destroyed = 0, calls = 0;
    bool freed = false;
  };
  auto* st = new State{loop.get()};  // outlives the loop: the last destroy callbacks run in its destructor
  loop->Lock();
  st->timer = api->time_new(api, nullptr, [](pa_mainloop_api*, pa_time_event*, const timeval*, void*) {}, st);
  api->time_set_destroy(st->timer, [](pa_mainloop_api*, pa_time_event*, void* ud) {
    ++static_cast<State*>(ud)->timer_destroyed;
  });
  pa_io_event* io = api->io_new(
      api, p.r, PA_IO_EVENT_INPUT,
      [](pa_mainloop_api* a, pa_io_event* e, int, pa_io_event_flags_t, void* ud) {
        auto* s = static_cast<State*>(ud);
        ++s->calls;  // never read: a second call would mean the freed event stayed polled
        a->time_free(s->timer);
        a->io_free(e);
        EXPECT_EQ(s->io_destroyed, 0);  // not inside the callback that freed it
        s->freed = true;
        s->loop->Signal();
      },
      st);
  api->io_set_destroy(io, [](pa_mainloop_api*, pa_io_event*, void* ud) { ++static_cast<State*>(ud)->io_destroyed; });
  pa_defer_event* kept = api->defer_new(api, [](pa_mainloop_api*, pa_defer_event*, void*) {}, st);
  api->defer_enable(kept, 0);
  api->defer_set_destroy(kept, [](pa_mainloop_api*, pa_defer_event*, void* ud) {
    ++static_cast<State*>(ud)->defer_destroyed;
  });
  loop->Unlock();
  ASSERT_EQ(write(p.w, "xy", 2), 2);
  loop->Lock();
  const bool freed = AwaitLocked(*loop, [&] { return st->freed; });
  loop->Unlock();
  ASSERT_TRUE(freed);
  // The loop's next turns: the pipe still holds a byte, and nothing polls it any more.
  ASSERT_TRUE(AwaitPolling(*loop));
  loop->Lock();
  EXPECT_EQ(st->calls, 1);
  EXPECT_EQ(st->io_destroyed, 1);
  EXPECT_EQ(st->timer_destroyed, 1);
  EXPECT_EQ(st->defer_destroyed, 0);
  loop->Unlock();
  loop.reset();
  EXPECT_EQ(st->io_destroyed, 1);
  EXPECT_EQ(st->timer_destroyed, 1);
  EXPECT_EQ(st->defer_destroyed, 1);
  delete st;
}

// What the library's connection relies on between its calls: a deferred event runs on each
// turn while enabled, and what is queued to run unlocked runs on the loop's thread.
TEST(PulseMainLoop, DeferredEventsRunWhileEnabledAndUnlockedWorkRunsOnTheLoopThread) {
  auto loop = Started();
  pa_mainloop_api* api = loop->api();
  struct State {
    PulseMainLoop* loop;
    int turns = 0;
    std::atomic<bool> unlocked_on_loop{false};
  } st{loop.get()};
  loop->Lock();
  api->defer_new(
      api,
      [](pa_mainloop_api* a, pa_defer_event* e, void* ud) {
        auto* s = static_cast<State*>(ud);
        if (++s->turns == 5) a->defer_enable(e, 0);
        s->loop->Signal();
      },
      &st);
  EXPECT_TRUE(AwaitLocked(*loop, [&] { return st.turns == 5; }));
  loop->RunUnlockedLocked(
      [](void* ud) {
        auto* s = static_cast<State*>(ud);
        s->unlocked_on_loop = s->loop->InLoopThread();
        s->loop->Lock();
        s->loop->Signal();
        s->loop->Unlock();
      },
      &st);
  EXPECT_TRUE(AwaitLocked(*loop, [&] { return st.unlocked_on_loop.load(); }));
  loop->Unlock();
  ASSERT_TRUE(AwaitPolling(*loop));
  loop->Lock();
  EXPECT_EQ(st.turns, 5);
  loop->Unlock();
  loop->Stop();
}

}  // namespace
}  // namespace orvy::platform
