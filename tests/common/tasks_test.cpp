#include "common/tasks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace orvy {
namespace {

TEST(BackgroundTasks, JoinAllWaitsForTasksAndTheTasksTheyStart) {
  std::atomic<int> ran{0};
  BackgroundTasks tasks;
  for (int i = 0; i < 4; ++i) {
    tasks.Start([&] {
      ++ran;
      tasks.Start([&] { ++ran; });
    });
  }
  tasks.JoinAll();
  EXPECT_EQ(ran.load(), 8);
  EXPECT_EQ(tasks.size(), 0u);
}

TEST(BackgroundTasks, FinishedTasksAreJoinedWhenTheNextStarts) {
  BackgroundTasks tasks;
  for (int i = 0; i < 50; ++i) tasks.Start([] {});
  // Each start joins the tasks that have ended by then, so the set does not grow with the
  // run: it soon holds only the newest.
  size_t least = tasks.size();
  for (int i = 0; i < 2000 && least > 2; ++i) {
    tasks.Start([] {});
    least = std::min(least, tasks.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_LE(least, 2u);
}

TEST(BackgroundTasks, ARunningTaskIsKept) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  BackgroundTasks tasks;
  tasks.Start([&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
  });
  for (int i = 0; i < 5; ++i) tasks.Start([] {});
  EXPECT_GE(tasks.size(), 1u);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  tasks.JoinAll();
  EXPECT_EQ(tasks.size(), 0u);
}

}  // namespace
}  // namespace orvy
