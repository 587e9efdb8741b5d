/*
 * Runs each task on a thread of its own and joins threads outside the lock, so a slow exit does
 * not hold up other callers.
 */
#include "core/tasks.h"

namespace orvy::core {

void BackgroundTasks::Start(std::function<void()> fn) {
  std::vector<Task> finished;
  // Shared with the thread, so the flag stays valid while its Task moves about in tasks_.
  auto done = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load()) {
        finished.push_back(std::move(*it));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
    tasks_.push_back({std::thread([fn = std::move(fn), done] {
                        fn();
                        done->store(true);
                      }),
                      done});
  }
  for (Task& t : finished) t.thread.join();  // their work is done; only the exit is left
}

void BackgroundTasks::JoinAll() {
  std::vector<Task> all;
  {
    std::lock_guard lock(mu_);
    all.swap(tasks_);
  }
  for (Task& t : all) {
    if (t.thread.joinable()) t.thread.join();
  }
}

}  // namespace orvy::core
