// The media engine's time: a clock and one-shot timers. Every wait of the engine and of its
// audio and share sides (timers, loop ticks, the length of a cue) goes through one
// EngineClock, so a test runs whole scenarios on a manual clock without sleeping.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "media/base/clock.h"
#include "media/base/engine_values.h"

namespace orvy::media {

class EngineClock {
 public:
  virtual ~EngineClock() = default;
  virtual TimePoint now() = 0;
  // Runs `action` once after `d` (at once for d <= 0, but never on the caller's thread);
  // the stop function cancels it and answers whether it was still pending.
  virtual StopFn after(Duration d, std::function<void()> action) = 0;
};

// The monotonic system clock with one timer thread that runs every action in deadline
// order (equal deadlines in the order they were set). Stop ends the thread: pending
// actions are dropped, a running one finishes first.
//
// Lock: the shared state's mu guards the queue and the stop flag; actions run without it,
// so they may set and stop timers themselves. Stop functions hold only the shared state,
// so calling one after the clock is gone is safe (it answers false).
class SystemClock final : public EngineClock {
 public:
  SystemClock();
  ~SystemClock() override;
  SystemClock(const SystemClock&) = delete;
  SystemClock& operator=(const SystemClock&) = delete;

  TimePoint now() override;
  StopFn after(Duration d, std::function<void()> action) override;
  // Idempotent; never from one of the clock's actions (it would wait for itself).
  void Stop();

 private:
  struct State {
    std::mutex mu;
    std::condition_variable changed;
    std::map<std::pair<TimePoint, uint64_t>, std::function<void()>> queue;  // (deadline, id)
    std::map<uint64_t, TimePoint> deadlines;  // id -> its deadline, while pending
    uint64_t next_id = 0;
    bool stopped = false;
  };

  void Run();

  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace orvy::media
