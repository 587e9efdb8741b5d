// Threads for work that outlives the call that started it (the gateway loops). The
// owner joins them all before it goes; finished ones are joined as new ones start.
//
// Lock: mu_ guards tasks_ and the tasks' done flags' changes (done_ is signalled under
// it); nothing is called with it held but thread creation.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace orvy::core {

class BackgroundTasks {
 public:
  BackgroundTasks() = default;
  ~BackgroundTasks() { JoinAll(); }
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;

  void Start(std::function<void()> fn);
  // Waits for every task; never call it from one of them.
  void JoinAll();
  // Waits until every task has finished its work, or `most` has passed; true when all
  // have. Joins nothing.
  bool WaitAll(std::chrono::milliseconds most);

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::condition_variable done_;
  std::vector<Task> tasks_;
};

}  // namespace orvy::core
