#include "internal/bwe/queue_watch.h"

#include <gtest/gtest.h>

#include <vector>

#include "bwe_test_util.h"

namespace orvy::bwe {
namespace {

using testing::A;
using testing::L;
using testing::Ms;

// One feedback at `nowMs` whose packets had these one-way delays (the receiver's clock
// runs 7 s ahead of ours, which must not matter).
void Feed(QueueWatch& q, double nowMs, std::vector<double> owdsMs) {
  std::vector<PacketResult> results;
  for (double d : owdsMs) {
    PacketResult r;
    r.sent = L(nowMs - 100);
    r.received = true;
    r.arrival = A(testing::kBase / std::chrono::milliseconds(1) + nowMs - 100 + 7000 + d);
    results.push_back(r);
  }
  PacketResult lost;
  lost.sent = L(nowMs - 100);  // not received: passed over
  results.push_back(lost);
  q.watch(results, L(nowMs));
}

TEST(QueueWatch, QueueAgainstTheSmallestDelay) {
  QueueWatch q;
  Feed(q, 0, {30, 20, 25});
  EXPECT_EQ(q.queue(), Ms(0));
  Feed(q, 50, {24, 26});  // the smallest of each feedback counts
  EXPECT_EQ(q.queue(), Ms(4));
  EXPECT_FALSE(IsSet(q.queueSince()));
  Feed(q, 100, {25});
  EXPECT_EQ(q.queueSince(), L(100));
  Feed(q, 200, {30});
  EXPECT_FALSE(IsSet(q.queueAt()));
  Feed(q, 250, {30});  // 150 ms of queue
  EXPECT_EQ(q.queueAt(), L(250));
  Feed(q, 300, {31});
  EXPECT_EQ(q.queueAt(), L(300));
  Feed(q, 350, {22});  // below 5 ms: the queue is gone
  EXPECT_FALSE(IsSet(q.queueSince()));
  EXPECT_EQ(q.queueAt(), L(300));
}

TEST(QueueWatch, ForgetsOldDelaysAndTimeBaseChanges) {
  QueueWatch q;
  Feed(q, 0, {20});
  Feed(q, 9000, {50});
  EXPECT_EQ(q.queue(), Ms(30));
  Feed(q, 10'001, {50});  // the 20 ms sample is more than 10 s old
  EXPECT_EQ(q.queue(), Ms(0));
  // a jump of 1 s or more: the receiver's time base changed; start over
  Feed(q, 10'100, {1050});
  EXPECT_EQ(q.queue(), Ms(0));
  Feed(q, 10'200, {1060});
  EXPECT_EQ(q.queue(), Ms(10));
  Feed(q, 10'300, {61});  // 999 ms back: same time base
  EXPECT_EQ(q.queue(), Ms(0));
}

TEST(QueueWatch, NothingReceivedChangesNothing) {
  QueueWatch q;
  Feed(q, 0, {20});
  Feed(q, 50, {40});
  PacketResult lost;
  lost.sent = L(90);
  q.watch(std::vector<PacketResult>{lost}, L(100));
  EXPECT_EQ(q.queue(), Ms(20));
  EXPECT_EQ(q.queueSince(), L(50));
}

}  // namespace
}  // namespace orvy::bwe
