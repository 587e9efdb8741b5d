#include "media/share/share_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <vector>

namespace orvy::media {
namespace {

using namespace std::chrono_literals;

TEST(ShareQueue, RunsJobsInOrderAndSyncWaits) {
  ShareQueue q;
  std::vector<int> seen;  // the queue's only
  for (int i = 0; i < 100; ++i) q.Post([&, i] { seen.push_back(i); });
  std::vector<int> copy;
  ASSERT_TRUE(q.Sync([&] { copy = seen; }));
  ASSERT_EQ(copy.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(copy[i], i);
}

TEST(ShareQueue, SyncOnTheQueueRunsAtOnce) {
  ShareQueue q;
  bool inner = false;
  ASSERT_TRUE(q.Sync([&] {
    EXPECT_TRUE(q.OnQueue());
    EXPECT_TRUE(q.Sync([&] { inner = true; }));  // would wait for itself
  }));
  EXPECT_TRUE(inner);
  EXPECT_FALSE(q.OnQueue());
}

TEST(ShareQueue, CloseRunsWhatWasPostedAndThenNothing) {
  ShareQueue q;
  std::atomic<int> ran{0};
  for (int i = 0; i < 10; ++i) q.Post([&] { ran.fetch_add(1); });
  q.Close();
  EXPECT_EQ(ran.load(), 10);
  q.Post([&] { ran.fetch_add(1); });
  EXPECT_FALSE(q.Sync([&] { ran.fetch_add(1); }));
  q.Close();
  EXPECT_EQ(ran.load(), 10);
}

// The timer ticks on the queue among the jobs; rearming replaces it and Close ends it.
// Nothing here measures time: it only waits, generously, for ticks to come.
TEST(ShareQueue, TimerTicksOnTheQueueUntilDisarmed) {
  ShareQueue q;
  std::atomic<int> a{0}, b{0};
  std::promise<void> three;
  q.Arm(2ms, 200us, [&] {
    EXPECT_TRUE(q.OnQueue());
    if (a.fetch_add(1) + 1 == 3) three.set_value();
  });
  ASSERT_EQ(three.get_future().wait_for(30s), std::future_status::ready);
  std::promise<void> other;
  q.Arm(1ms, 100us, [&] {
    if (b.fetch_add(1) == 0) other.set_value();
  });
  int a_then = 0;
  q.Sync([&] { a_then = a.load(); });  // a tick of the old timer taken before Arm ran by now
  ASSERT_EQ(other.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_EQ(a.load(), a_then);
  q.Disarm();
  int b_then = 0;
  q.Sync([&] { b_then = b.load(); });
  q.Post([] {});
  q.Close();
  EXPECT_EQ(b.load(), b_then);
}

}  // namespace
}  // namespace orvy::media
