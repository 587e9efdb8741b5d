// Threads for the page's operations and local requests. Threads start as work arrives, up
// to a bound, and stay for the run; work beyond the bound waits its turn in arrival order.
//
// A task may block for long (a server that never answers, a keyring that takes its time):
// Stop waits a short grace for what runs and then leaves the rest behind, so that quitting
// never hangs on one. A thread left behind holds only shared state of the pool, and its
// task must hold what it uses the same way (shared, or alive for the whole process).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace orvy::platform {

class WorkerPool {
 public:
  static constexpr std::chrono::milliseconds kStopGrace{2000};

  explicit WorkerPool(size_t max_threads, std::chrono::milliseconds grace = kStopGrace);
  ~WorkerPool();  // Stop()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False after Stop (the task is dropped unrun).
  bool Submit(std::function<void()> task);
  // Takes no more work and drops what has not started; waits up to the grace for what runs,
  // then leaves it behind (its threads end when their tasks do). Returns how many tasks were
  // left behind. Idempotent; a task may stop its own pool.
  size_t Stop();

  size_t threads() const;

  // Tasks left behind by any pool of the process that are still running. The program ends
  // without waiting for them (main).
  static size_t LeftBehind();

 private:
  struct State;
  static void Loop(const std::shared_ptr<State>& s);

  const size_t max_threads_;
  const std::chrono::milliseconds grace_;
  const std::shared_ptr<State> s_;
};

}  // namespace orvy::platform
