// The screen share's serial executor: one thread working through a queue of jobs, and one
// repeating timer whose ticks are jobs like the others. Everything of a share but the
// encoding runs here, so the share's record needs no lock of its own.
//
// The timer's leeway is the slack the kernel may add to the thread's wake-ups so it can
// fold them into others (the thread's timer slack), and a tick later than the leeway moves
// the next one an interval on from now rather than firing a burst to catch up.
//
// Lock: mu_ guards jobs_, timer_ and closed_; a leaf. No job runs under it.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "media/base/clock.h"

namespace orvy::media {

class ShareQueue {
 public:
  ShareQueue();
  ~ShareQueue();
  ShareQueue(const ShareQueue&) = delete;
  ShareQueue& operator=(const ShareQueue&) = delete;

  // Runs the job after those posted before it; dropped once the queue is closed.
  void Post(std::function<void()> job);
  // Runs the job on the queue and waits for it; on the queue's own thread it runs at once.
  // False, without running it, once the queue is closed.
  bool Sync(const std::function<void()>& job);
  // (Re)arms the timer: the first tick one interval from now, then every interval.
  void Arm(Duration interval, Duration leeway, std::function<void()> tick);
  void Disarm();
  // Runs the jobs already posted, then ends the thread; no tick after it returns.
  // Idempotent; never from the queue's own thread.
  void Close();

  bool OnQueue() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  struct Timer {
    TimePoint next;
    Duration interval;
    Duration leeway;
    std::function<void()> tick;
  };

  void Run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::optional<Timer> timer_;
  bool closed_ = false;

  std::thread thread_;  // last: started once the fields above exist
};

}  // namespace orvy::media
