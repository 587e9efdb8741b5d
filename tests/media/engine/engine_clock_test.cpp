#include "media/base/engine_clock.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace orvy::media {
namespace {

using std::chrono::milliseconds;

// What the timer thread ran, for the test thread to wait on.
struct Ran {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> order;
  std::thread::id thread;
  void Add(int n) {
    {
      std::lock_guard lock(mu);
      order.push_back(n);
      thread = std::this_thread::get_id();
    }
    cv.notify_all();
  }
  bool Await(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return order.size() >= n; });
  }
};

TEST(SystemClock, RunsActionsInDeadlineOrderOnItsOwnThread) {
  Ran ran;
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false;
  SystemClock clock;  // last, so its thread ends before what its actions use goes
  // The first action holds the timer thread until the later ones are all due, so their
  // order depends on their deadlines alone, not on how busy the machine is.
  clock.after(milliseconds(-5), [&] {
    std::unique_lock lock(gate_mu);
    gate_cv.wait(lock, [&] { return open; });
    ran.Add(0);
  });
  TimePoint t0 = clock.now();
  clock.after(milliseconds(30), [&] { ran.Add(2); });
  clock.after(milliseconds(10), [&] {
    ran.Add(1);
    clock.after(milliseconds(5), [&] { ran.Add(3); });  // set from an action: due after the others
  });
  while (clock.now() < t0 + milliseconds(31)) std::this_thread::sleep_for(milliseconds(1));
  {
    std::lock_guard lock(gate_mu);
    open = true;
  }
  gate_cv.notify_all();
  ASSERT_TRUE(ran.Await(4));
  std::lock_guard lock(ran.mu);
  EXPECT_EQ(ran.order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_NE(ran.thread, std::this_thread::get_id());
}

TEST(SystemClock, StopAnswersWhetherTheActionWasStillPending) {
  Ran ran;
  SystemClock clock;
  StopFn later = clock.after(std::chrono::hours(1), [&] { ran.Add(9); });
  StopFn soon = clock.after(milliseconds(1), [&] { ran.Add(1); });
  ASSERT_TRUE(ran.Await(1));
  EXPECT_FALSE(soon()) << "it ran";
  EXPECT_TRUE(later());
  EXPECT_FALSE(later()) << "stopped once";
}

TEST(SystemClock, StoppingDropsWhatIsPendingAndRefusesNewTimers) {
  Ran ran;
  StopFn pending;
  {
    SystemClock clock;
    pending = clock.after(std::chrono::hours(1), [&] { ran.Add(1); });
    clock.Stop();
    clock.Stop();
    StopFn refused = clock.after(milliseconds(0), [&] { ran.Add(2); });
    EXPECT_FALSE(refused());
  }
  EXPECT_FALSE(pending()) << "safe after the clock is gone";
  EXPECT_TRUE(ran.order.empty());
}

}  // namespace
}  // namespace orvy::media
