#include "internal/bwe/pacer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "bwe_test_util.h"
#include "internal/bwe/input_rate.h"
#include "internal/bwe/pace_queue.h"

namespace orvy::bwe {
namespace {

using testing::L;
using testing::Ms;

PacedPacket Packet(int64_t size, double atMs, bool resend = false, bool key = false, uint16_t seq = 0) {
  PacedPacket p;
  p.size = size;
  p.at = L(atMs);
  p.resend = resend;
  p.key = key;
  p.header.sequence_number = seq;
  return p;
}

TEST(PaceQueue, RateTable) {
  struct Case {
    double target, ceiling, keyFactor, rate, keyRate;
  };
  const Case cases[] = {
      {1'000'000, 0, 0, 2'500'000, 400'000},
      {1'000'000, 1'500'000, 0, 1'500'000, 400'000},
      {100'000, 0, 0, 400'000, 400'000},
      // a ceiling under the target does not hold the pacer under the target
      {2'000'000, 1'000'000, 0, 2'000'000, 400'000},
      {1'000'000, 0, 1.0, 2'500'000, 1'000'000},
      {300'000, 0, 1.0, 750'000, 400'000},
  };
  for (const Case& c : cases) {
    PaceQueue q(c.target, 2.5);
    q.setKeyFactor(c.keyFactor);
    q.setCeiling(c.ceiling);
    EXPECT_DOUBLE_EQ(q.rate(), c.rate) << c.target << " " << c.ceiling;
    EXPECT_DOUBLE_EQ(q.keyRate(), c.keyRate) << c.target << " " << c.keyFactor;
  }
}

// Drains a queue on a virtual clock, each pass at the time the previous one asked for;
// returns when the last packet left, in ms after `startMs`.
double DrainTime(PaceQueue& q, double startMs) {
  double t = startMs;
  for (int i = 0; i < 100000; ++i) {
    PaceQueue::Pass p = q.pass(L(t));
    if (!p.pause) return t - startMs;
    t += Millis(*p.pause);
  }
  return -1;
}

TEST(PaceQueue, KeyFramePacingWhileCongested) {
  // 125,000 bytes of key frame, queued at once behind nothing, target 1 Mbps
  for (bool on : {true, false}) {
    PaceQueue q(1'000'000, 2.5);
    q.setKeyFactor(1.0);
    q.setKeyPacing(on);
    for (int i = 0; i < 125; ++i) q.enqueue(Packet(1000, 0, false, true));
    EXPECT_EQ(q.keyQueued(), on ? 125'000 : 0);
    double took = DrainTime(q, 0);
    if (on) {
      // max(1 Mbps, 125,000 x 8 / 0.5 s) = 2 Mbps: about 500 ms
      EXPECT_NEAR(took, 500, 10);
    } else {
      // at least the 250 ms drain rate (4 Mbps) and 1.25 x the arrival rate
      EXPECT_LE(took, 251);
    }
    EXPECT_EQ(q.keyQueued(), 0);
    EXPECT_EQ(q.queued(), 0);
    EXPECT_EQ(q.drain(), 0);
  }
}

TEST(PaceQueue, ResendGoesBehindEarlierResends) {
  PaceQueue q(100'000'000, 2.5);
  for (int i = 0; i < 100; ++i) q.enqueue(Packet(100, 0, false, false, uint16_t(i)));
  q.enqueue(Packet(100, 0, true, false, 1000));
  q.enqueue(Packet(100, 0, true, false, 1001));
  q.enqueue(Packet(100, 0, true, false, 1002));
  std::vector<uint16_t> order;
  double t = 0;
  while (!q.empty()) {
    PaceQueue::Pass p = q.pass(L(t));
    for (const PacedPacket& x : p.packets) order.push_back(x.header.sequence_number);
    t += 1;
  }
  ASSERT_EQ(order.size(), 103u);
  EXPECT_EQ(order[0], 1000);
  EXPECT_EQ(order[1], 1001);
  EXPECT_EQ(order[2], 1002);
  EXPECT_EQ(order[3], 0);
}

TEST(PaceQueue, FullQueueDropsTheHead) {
  PaceQueue q(1'000'000, 2.5);
  for (int i = 0; i < 8192; ++i) q.enqueue(Packet(10, 0, false, false, uint16_t(i)));
  EXPECT_EQ(q.size(), 8192u);
  q.enqueue(Packet(10, 0, false, false, 9000));
  EXPECT_EQ(q.size(), 8192u);
  EXPECT_EQ(q.queued(), 8192 * 10);
  PaceQueue::Pass p = q.pass(L(1));
  ASSERT_FALSE(p.packets.empty());
  EXPECT_EQ(p.packets.front().header.sequence_number, 1);
}

TEST(PaceQueue, FirstPassAfterIdleIsBounded) {
  // 2.5 Mbps: 5 ms of sending is 1562.5 bytes; the packet that crosses the budget goes too
  PaceQueue q(1'000'000, 2.5);
  for (int i = 0; i < 10; ++i) q.enqueue(Packet(1000, 0));
  PaceQueue::Pass p = q.pass(L(0));
  // the queue of 10,000 bytes needs 320 kbps to drain in 250 ms: the rate stays 2.5 Mbps
  EXPECT_EQ(p.packets.size(), 2u);
  ASSERT_TRUE(p.pause.has_value());
  // the budget is 1562.5 - 2000 bytes: the pause pays the debt back at 2.5 Mbps
  EXPECT_NEAR(Millis(*p.pause), 437.5 * 8 / 2500, 1e-6);
  // after a long idle the budget is capped again
  for (int i = 0; i < 30; ++i) (void)q.pass(L(1 + i));
  for (int i = 0; i < 10; ++i) q.enqueue(Packet(1000, 5000));
  p = q.pass(L(5000));
  EXPECT_EQ(p.packets.size(), 2u);
}

TEST(PaceQueue, PauseIsAtLeastOneMillisecond) {
  // the 1562.5-byte budget ends half a byte in debt: a pause of 1.6 us, raised to 1 ms
  PaceQueue q(1'000'000, 2.5);
  q.enqueue(Packet(1562, 0));
  q.enqueue(Packet(1, 0));
  q.enqueue(Packet(1000, 0));
  PaceQueue::Pass p = q.pass(L(0));
  EXPECT_EQ(p.packets.size(), 2u);
  ASSERT_TRUE(p.pause.has_value());
  EXPECT_EQ(*p.pause, Ms(1));
}

TEST(PaceQueue, DelayIsTheHeadsAge) {
  PaceQueue q(1'000'000, 2.5);
  EXPECT_EQ(q.delay(L(100)), Duration::zero());
  q.enqueue(Packet(100, 10));
  q.enqueue(Packet(100, 30, true));
  // the retransmission went to the head
  EXPECT_EQ(q.delay(L(100)), Ms(70));
}

TEST(PaceQueue, FollowsTheInputRate) {
  // 1 Mbps target (2.5 Mbps pacing) but 4 Mbps arriving: the pacer keeps up at 5 Mbps
  PaceQueue q(1'000'000, 2.5);
  double t = 0;
  int64_t sent = 0;
  for (int frame = 0; frame < 30; ++frame) {
    for (int i = 0; i < 50; ++i) q.enqueue(Packet(1000, t));  // 50 kB per 100 ms
    double until = t + 100;
    while (t < until) {
      PaceQueue::Pass p = q.pass(L(t));
      for (const PacedPacket& x : p.packets) sent += x.size;
      t += p.pause ? std::max(Millis(*p.pause), 0.1) : until - t;
    }
  }
  EXPECT_LT(q.queued(), 50'000);
  EXPECT_GT(sent, 29 * 50'000);
}

TEST(InputRate, SlotsAndSpan) {
  InputRate r;
  EXPECT_EQ(r.rate(L(0)), 0);
  r.add(L(0), 1000);
  // one slot, 50 ms old: the span is at least 200 ms
  EXPECT_DOUBLE_EQ(r.rate(L(50)), 1000 * 8 / 0.2);
  r.add(L(350), 1000);
  // oldest non-empty slot 3 back from the current one, which began at 300 ms: 410 ms
  EXPECT_DOUBLE_EQ(r.rate(L(410)), 2000 * 8 / 0.41);
  // the first slot falls out of the ring after 1 s
  EXPECT_DOUBLE_EQ(r.rate(L(1050)), 1000 * 8 / 0.75);
  // a gap of a second or more empties everything
  EXPECT_EQ(r.rate(L(2400)), 0);
}

// ---- the pacing thread ----

class CountingSender : public PacketSender {
 public:
  explicit CountingSender(std::function<void()> during = {}) : during_(std::move(during)) {}
  Result<size_t> Send(rtc::RtpHeader&, std::span<const uint8_t> payload, const Attributes&, bool) override {
    if (during_) during_();
    std::lock_guard lk(mu_);
    ++count_;
    cv_.notify_all();
    return payload.size();
  }
  bool waitFor(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(20), [&] { return count_ >= n; });
  }

 private:
  std::function<void()> during_;
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

TEST(Pacer, ThreadStartsWithTheFirstPacketAndSendsWithNoLockHeld) {
  auto pacer = Pacer::Make(10'000'000, 2.5, MonotonicNow, true);
  EXPECT_FALSE(pacer->running());
  std::atomic<int> reentered{0};
  // the sender calls back into the pacer: it would deadlock if the pacer held its lock
  auto sender = std::make_shared<CountingSender>([&] {
    (void)pacer->delay(MonotonicNow());
    pacer->setTarget(10'000'000);
    ++reentered;
  });
  std::vector<uint8_t> payload(100);
  for (int i = 0; i < 20; ++i) pacer->enqueue(sender, rtc::RtpHeader{}, payload, {}, false, false);
  EXPECT_TRUE(pacer->running());
  EXPECT_TRUE(sender->waitFor(20));
  EXPECT_EQ(reentered.load(), 20);
  pacer->close();
  EXPECT_TRUE(pacer->closed());
  // closed: dropped at once, nothing started
  pacer->enqueue(sender, rtc::RtpHeader{}, payload, {}, false, false);
  EXPECT_EQ(pacer->state().packets, 0u);
  pacer->close();  // idempotent
}

TEST(Pacer, CloseWhileASenderIsBusy) {
  auto pacer = Pacer::Make(1'000'000, 2.5, MonotonicNow, true);
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, release = false;
  auto sender = std::make_shared<CountingSender>([&] {
    std::unique_lock lk(m);
    entered = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
  });
  std::vector<uint8_t> payload(1000);
  for (int i = 0; i < 50; ++i) pacer->enqueue(sender, rtc::RtpHeader{}, payload, {}, false, false);
  {
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return entered; });
  }
  std::thread closer([&] { pacer->close(); });
  // close has dropped the queue while the sender is still busy
  while (pacer->state().packets != 0) std::this_thread::yield();
  {
    std::lock_guard lk(m);
    release = true;
  }
  cv.notify_all();
  closer.join();
  EXPECT_TRUE(pacer->closed());
}

TEST(Pacer, CloseFromTheSenderItself) {
  std::shared_ptr<Pacer> pacer = Pacer::Make(1'000'000, 2.5, MonotonicNow, true);
  std::weak_ptr<Pacer> weak = pacer;
  auto sender = std::make_shared<CountingSender>([weak] {
    if (auto p = weak.lock()) p->close();
  });
  std::vector<uint8_t> payload(100);
  pacer->enqueue(sender, rtc::RtpHeader{}, payload, {}, false, false);
  EXPECT_TRUE(sender->waitFor(1));
  EXPECT_TRUE(pacer->closed());
}

TEST(Pacer, ManualPacingReportsIdle) {
  LocalTime now = L(0);
  auto pacer = Pacer::Make(1'000'000, 2.5, [&] { return now; }, false);
  auto sender = std::make_shared<CountingSender>();
  EXPECT_FALSE(pacer->pace(now).has_value());
  std::vector<uint8_t> payload(1000);
  for (int i = 0; i < 5; ++i) pacer->enqueue(sender, rtc::RtpHeader{}, payload, {}, false, false);
  now = L(40);
  EXPECT_EQ(pacer->delay(now), Ms(40));
  auto pause = pacer->pace(now);
  ASSERT_TRUE(pause.has_value());
  now += *pause;
  while (auto p = pacer->pace(now)) now += *p;
  EXPECT_TRUE(sender->waitFor(5));
  EXPECT_EQ(pacer->delay(now), Duration::zero());
}

}  // namespace
}  // namespace orvy::bwe
