#include "internal/bwe/probe.h"

#include <gtest/gtest.h>

#include "estimator_fixture.h"

namespace orvy::bwe {
namespace {

using testing::A;
using testing::Harness;
using testing::L;
using testing::Ms;

// n packets of 1000 bytes of payload (1020 with the stamped header) every `spacing` ms from now on
// the audio stream; returns the first transport-wide number.
uint16_t Burst(Harness& h, int n, double spacing) {
  uint16_t first = h.stamper->next();
  for (int i = 0; i < n; ++i) {
    (void)h.write(h.audio, Harness::Header(2, uint16_t(first + i)), 1000);
    h.advance(spacing);
  }
  return first;
}

// Arrivals with the send spacing plus `grow` ms more per packet; `lost` every k-th.
std::vector<double> Arrivals(int n, double spacing, double grow = 0, int lostEvery = 0) {
  std::vector<double> a;
  for (int i = 0; i < n; ++i) {
    bool lost = lostEvery > 0 && i % lostEvery == 0;
    a.push_back(lost ? -1 : 1000 + i * (spacing + grow));
  }
  return a;
}

TEST(Probe, WithoutProbesNothingIsMarked) {
  Harness h;
  uint16_t first = Burst(h, 30, 2.5);
  h.advance(50);
  h.feedback(first, Arrivals(30, 2.5));
  bwe::Snapshot s = h.est->Snapshot();
  EXPECT_FALSE(s.Probing);
  EXPECT_EQ(s.Probed, 0);
  EXPECT_FALSE(IsSet(s.ProbedAt));
  EXPECT_FALSE(s.ProbedLong);
  EXPECT_EQ(s.ProbedQueue, Duration::zero());
  EXPECT_FALSE(s.ProbedFull);
}

TEST(Probe, RefusedWhileRunningOrAwaitingJudgement) {
  Harness h;
  EXPECT_TRUE(h.est->Probe(Ms(100)));
  EXPECT_TRUE(h.est->Snapshot().Probing);
  EXPECT_FALSE(h.est->Probe(Ms(100)));
  EXPECT_FALSE(h.est->ProbeLong(Ms(100)));
  h.advance(599);  // before its end + 500 ms
  EXPECT_FALSE(h.est->ProbeLong(Ms(100)));
  h.advance(1);
  EXPECT_FALSE(h.est->Snapshot().Probing);
  EXPECT_TRUE(h.est->ProbeLong(Ms(100)));
  (void)h.est->Close();
  h.advance(1000);
  EXPECT_FALSE(h.est->Probe(Ms(100)));
}

TEST(Probe, NineteenPacketsMeasureNothing) {
  Harness h;
  ASSERT_TRUE(h.est->Probe(Ms(100)));
  uint16_t first = Burst(h, 19, 2.5);
  h.at(150);
  h.feedback(first, Arrivals(19, 2.5));
  bwe::Snapshot s = h.est->Snapshot();
  EXPECT_EQ(s.ProbedAt, h.now());
  EXPECT_EQ(s.Probed, 0);
  EXPECT_FALSE(s.ProbedFull);
  EXPECT_LT(s.Target, 1'010'000);  // only rate control's own step
}

TEST(Probe, JudgementTable) {
  // 40 packets of 1020 bytes (the stamped header included) every 2.5 ms: 39 x 1020 x 8
  // bits over 97.5 ms = 3,264,000 bits per second
  struct Case {
    const char* name;
    bool isLong;
    double grow;    // extra delay per packet at the receiver, ms
    int lostEvery;  // 0: none
    int64_t probed;
    bool full;
    bool raised;
  };
  const Case cases[] = {
      {"clean short probe raises both targets", false, 0, 0, 3'264'000, false, true},
      {"clean long probe", true, 0, 0, 3'264'000, false, true},
      {"lossy: no raise", false, 0, 5, 0, true, false},
      {"long probe with a growing queue: no raise", true, 1, 0, 0, true, false},
      {"short probe ignores the queue, sees the slower receive rate", false, 1, 0, 2'331'428, false, true},
  };
  for (const Case& c : cases) {
    Harness h;
    ASSERT_TRUE(c.isLong ? h.est->ProbeLong(Ms(100)) : h.est->Probe(Ms(100))) << c.name;
    uint16_t first = Burst(h, 40, 2.5);
    h.at(150);
    h.feedback(first, Arrivals(40, 2.5, c.grow, c.lostEvery));
    bwe::Snapshot s = h.est->Snapshot();
    EXPECT_EQ(s.ProbedAt, h.now()) << c.name;
    EXPECT_EQ(s.ProbedLong, c.isLong) << c.name;
    EXPECT_EQ(s.ProbedFull, c.full) << c.name;
    if (c.probed) {
      EXPECT_NEAR(double(s.Probed), double(c.probed), 10) << c.name;
    }
    if (c.raised) {
      EXPECT_EQ(s.Target, s.Probed) << c.name;
      EXPECT_EQ(s.DelayTarget, s.Probed) << c.name;
      EXPECT_EQ(s.LossTarget, s.Probed) << c.name;
    } else {
      EXPECT_LT(s.Target, 1'010'000) << c.name;
    }
    if (c.isLong && c.grow > 0) {
      EXPECT_NEAR(Millis(s.ProbedQueue), 26, 1) << c.name;
    }
  }
}

TEST(Probe, WaitsForItsPacketsUntilHalfASecondPastItsEnd) {
  Harness h;
  ASSERT_TRUE(h.est->Probe(Ms(100)));
  uint16_t first = Burst(h, 40, 2.5);
  h.at(150);
  // only the first half reported: not due yet
  std::vector<double> half = Arrivals(20, 2.5);
  h.feedback(first, half);
  EXPECT_FALSE(IsSet(h.est->Snapshot().ProbedAt));
  EXPECT_TRUE(h.est->Snapshot().Probing);
  // 500 ms after its end it is judged with what it has
  h.at(600);
  h.feedback(uint16_t(first + 20), {});
  bwe::Snapshot s = h.est->Snapshot();
  EXPECT_EQ(s.ProbedAt, h.now());
  EXPECT_GT(s.Probed, 0);
}

TEST(Probe, RetransmissionsAndLatePacketsAreNotTaken) {
  Probe p(1, L(0), Ms(100), false);
  EXPECT_FALSE(p.takes(L(-1), false));
  EXPECT_TRUE(p.takes(L(0), false));
  EXPECT_FALSE(p.takes(L(50), true));
  EXPECT_FALSE(p.takes(L(100), false));
  p.markJudged();
  EXPECT_FALSE(p.takes(L(50), false));
}

TEST(Probe, QueueGrowthUsesTheLowerSixthOfEachThird) {
  Probe p(1, L(0), Ms(100), true);
  // 12 delays: thirds of 4, the 2nd smallest (k = 2) of each
  const double delays[] = {5, 1, 3, 2, 9, 9, 9, 9, 30, 10, 20, 40};
  for (int i = 0; i < 12; ++i) {
    PacketResult r{i, L(i), 100, true, A(i + delays[i]), 1};
    p.onSent(L(i), 100);
    p.onResult(r);
  }
  EXPECT_EQ(p.queueGrowth(), Ms(30 - 3));
  Probe s(2, L(0), Ms(100), false);
  EXPECT_EQ(s.queueGrowth(), Duration::zero());
}

}  // namespace
}  // namespace orvy::bwe
