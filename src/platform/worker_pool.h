// Threads for the page's operations and local requests. Threads start as work arrives, up
// to a bound, and stay for the run; work beyond the bound waits its turn in arrival order.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace orvy::platform {

class WorkerPool {
 public:
  explicit WorkerPool(size_t max_threads);
  ~WorkerPool();  // Stop()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False after Stop (the task is dropped unrun).
  bool Submit(std::function<void()> task);
  // Takes no more work, drops what has not started, waits for what runs. Idempotent.
  void Stop();

  size_t threads() const;

 private:
  void Loop();

  const size_t max_threads_;
  // mu_ guards queue_, idle_, stopping_ and threads_.
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace orvy::platform
