// Threads for work that outlives the call that started it (the gateway loops, the media
// engine's loops and tasks). The owner joins them all before it goes, so nothing is ever
// detached; finished ones are joined as new ones start, so a long run that starts many
// short tasks keeps only the ones still running.
//
// Lock: mu_ guards tasks_ and the tasks' done flags' changes (done_ is signalled under
// it); nothing is called with it held but thread creation.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace orvy {

class BackgroundTasks {
 public:
  BackgroundTasks() = default;
  ~BackgroundTasks() { JoinAll(); }
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;

  // Any thread, the tasks themselves included.
  void Start(std::function<void()> fn);
  // Waits for every task started so far and for those they start meanwhile; never call it
  // from one of them (it would wait for itself).
  void JoinAll();
  // Waits until every task has finished its work, or `most` has passed; true when all
  // have. Joins nothing.
  bool WaitAll(std::chrono::milliseconds most);
  // Tasks started and not yet joined.
  size_t size() const;

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  mutable std::mutex mu_;
  std::condition_variable done_;
  std::vector<Task> tasks_;
};

}  // namespace orvy
