/*
 * Runs each function on its own thread and records its end in a flag shared with the task list.
 * Start uses the flags to pick out threads to join, WaitAll to see whether work remains.
 */
#include "common/tasks.h"

namespace orvy {

// fn must not throw: an exception leaving a thread's function ends the process.
void BackgroundTasks::Start(std::function<void()> fn) {
  std::vector<Task> finished;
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
    // The owner joins every thread before it goes, so `this` outlives them.
    tasks_.push_back({std::thread([this, fn = std::move(fn), done] {
                        fn();
                        {
                          // Without the lock, the flag could change between WaitAll's check and
                          // its sleep, and the wake-up would be lost.
                          std::lock_guard lock(mu_);
                          done->store(true);
                        }
                        done_.notify_all();
                      }),
                      done});
  }
  for (Task& t : finished) t.thread.join();  // their work is done; only the exit is left
}

bool BackgroundTasks::WaitAll(std::chrono::milliseconds most) {
  std::unique_lock lock(mu_);
  return done_.wait_for(lock, most, [&] {
    for (const Task& t : tasks_) {
      if (!t.done->load()) return false;
    }
    return true;
  });
}

void BackgroundTasks::JoinAll() {
  // Joined tasks may have started others meanwhile, so it repeats until a pass finds the list
  // empty.
  for (;;) {
    std::vector<Task> all;
    {
      std::lock_guard lock(mu_);
      all.swap(tasks_);
    }
    if (all.empty()) return;
    for (Task& t : all) t.thread.join();
  }
}

size_t BackgroundTasks::size() const {
  std::lock_guard lock(mu_);
  return tasks_.size();
}

}  // namespace orvy
