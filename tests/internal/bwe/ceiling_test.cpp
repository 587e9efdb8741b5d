#include "internal/bwe/ceiling.h"

#include <gtest/gtest.h>

#include <cmath>

#include <vector>

#include "bwe_test_util.h"

namespace orvy::bwe {
namespace {

using testing::L;
using testing::Ms;

struct Event {
  double atS;
  double carried;
  double before = 0;
};

// Reports each event as one overflow and returns the ceiling afterwards.
Ceiling Events(const std::vector<Event>& events) {
  Ceiling c;
  for (const Event& e : events) c.overflow(L(e.atS * 1000), e.carried, e.before);
  return c;
}

TEST(Ceiling, Learning) {
  struct Case {
    const char* name;
    std::vector<Event> events;
    double bps;
  };
  const Case cases[] = {
      {"one event", {{0, 4e6}}, 0},
      {"9 s apart", {{0, 4e6}, {9, 4e6}}, 0},
      // a third 12 s after the first: the smaller of the first and third
      {"third at 12 s", {{0, 4.2e6}, {9, 4e6}, {12, 4e6}}, 4e6},
      {"smaller first", {{0, 3.9e6}, {12, 4.5e6}}, 3.9e6},
      {"181 s apart", {{0, 4e6}, {181, 4e6}}, 0},
      {"180 s apart", {{0, 4e6}, {180, 4e6}}, 4e6},
      // 30 s apart at 4.0 and 5.1 Mbps disagree; the 5.1 event becomes the candidate at
      // the next event, which agrees with it (but not with the 4.0 one)
      {"disagree", {{0, 4e6}, {30, 5.1e6}}, 0},
      {"disagree, then agree", {{0, 4e6}, {30, 5.1e6}, {45, 5.2e6}}, 5.1e6},
      // reports within 1 s are one event, at its highest carried rate
      {"one event, many reports", {{0, 3e6}, {0.5, 4e6}, {1.0, 3.5e6}, {12, 4e6}}, 4e6},
      // an event that comes with a fall of the acknowledged rate does not count
      {"fell", {{0, 4e6, 4.7e6}, {12, 4e6}}, 0},
      {"not fallen", {{0, 4e6, 4.5e6}, {12, 4e6}}, 4e6},
      {"nothing carried", {{0, 0}, {12, 4e6}}, 0},
  };
  for (const Case& c : cases) {
    Ceiling ceil = Events(c.events);
    EXPECT_DOUBLE_EQ(ceil.bps(), c.bps) << c.name;
  }
}

TEST(Ceiling, LaterFallReportsKeepTheEventFallen) {
  Ceiling c;
  c.overflow(L(0), 4e6, 4.7e6);       // fell: 4.6 < 4.7
  c.overflow(L(500), 4.2e6, 4.7e6);   // still: 1.15 x 4.2 = 4.83 ≥ 4.7, no longer fell
  c.overflow(L(12'000), 4.1e6, 0);
  EXPECT_DOUBLE_EQ(c.bps(), 4.1e6);
}

// A ceiling of 10 Mbps learned at 12 s; its first test may start at 27 s.
Ceiling Learned() {
  Ceiling c;
  c.overflow(L(0), 10e6, 0);
  c.overflow(L(12'000), 10e6, 0);
  return c;
}

TEST(Ceiling, CapAndTestLevels) {
  Ceiling c = Learned();
  ASSERT_TRUE(c.known());
  EXPECT_EQ(c.wait(), std::chrono::seconds(15));
  EXPECT_EQ(c.next(), L(27'000));
  EXPECT_DOUBLE_EQ(c.cap(), 9e6);
  Duration rtt = Ms(100);
  // too early, then too little acknowledged (below 0.8 x the cap)
  c.update(L(26'999), Ms(0), LocalTime{}, rtt, 9e6, 9e6);
  c.update(L(27'000), Ms(0), LocalTime{}, rtt, 7.19e6, 9e6);
  EXPECT_FALSE(c.testing());
  c.update(L(27'000), Ms(0), LocalTime{}, rtt, 7.2e6, 9e6);
  EXPECT_TRUE(c.testing());
  EXPECT_DOUBLE_EQ(c.cap(), 9.7e6);

  // Each step holds for 2 s while the targets and the acknowledged rate reach it.
  double t = 27'000;
  auto hold = [&](double level) {
    for (int i = 0; i < 40; ++i) {
      t += 50;
      c.update(L(t), Ms(0), LocalTime{}, rtt, 10e6 * level, 10e6 * level);
    }
  };
  hold(0.97);
  EXPECT_NEAR(c.level(), 1.03, 1e-12);
  hold(1.03);
  EXPECT_NEAR(c.level(), 1.09, 1e-12);
  hold(1.09);
  // holding 109 % forgets the ceiling, with a 2 minute quiet period
  EXPECT_FALSE(c.known());
  EXPECT_EQ(c.quiet(), L(t) + std::chrono::seconds(120));
  EXPECT_TRUE(std::isinf(c.cap()));

  // no new ceiling during the quiet period
  c.overflow(L(t + 1000), 10e6, 0);
  c.overflow(L(t + 13'000), 10e6, 0);
  EXPECT_FALSE(c.known());
  EXPECT_DOUBLE_EQ(c.candidate(), 0);
  // after a reset of the estimator they count at once
  c.clear();
  c.overflow(L(t + 14'000), 10e6, 0);
  c.overflow(L(t + 26'000), 10e6, 0);
  EXPECT_TRUE(c.known());
}

TEST(Ceiling, StepHeldOnlyWhileReached) {
  Ceiling c = Learned();
  Duration rtt = Ms(100);
  c.update(L(27'000), Ms(0), LocalTime{}, rtt, 9e6, 9e6);
  // the target reaches the level but the acknowledged rate does not (95 % of 9.7 Mbps)
  for (double t = 27'050; t <= 33'000; t += 50) c.update(L(t), Ms(0), LocalTime{}, rtt, 9.2e6, 9.7e6);
  EXPECT_DOUBLE_EQ(c.level(), 0.97);
}

TEST(Ceiling, FailedTests) {
  struct Case {
    const char* name;
    int passSteps;          // steps held before the failure
    bool byQueue;           // else by an over-use verdict
    double bps;
  };
  const Case cases[] = {
      {"fails at 97 %", 0, false, 10e6},
      {"fails at 103 %", 1, false, 10e6},
      {"fails at 109 %: raised 3 %", 2, false, 10.3e6},
      {"queue at 109 %", 2, true, 10.3e6},
  };
  for (const Case& k : cases) {
    Ceiling c = Learned();
    Duration rtt = Ms(100);
    double t = 27'000;
    c.update(L(t), Ms(0), LocalTime{}, rtt, 9e6, 9e6);
    for (int s = 0; s < k.passSteps; ++s) {
      double level = c.level();
      for (int i = 0; i < 40; ++i) {
        t += 50;
        c.update(L(t), Ms(0), LocalTime{}, rtt, 10e6 * level, 10e6 * level);
      }
    }
    ASSERT_TRUE(c.testing()) << k.name;
    double level = c.level();
    if (k.byQueue) {
      // 15 ms of queue for 150 ms (checked only once the step is older than the RTT)
      for (int i = 0; i < 10 && c.testing(); ++i) {
        t += 50;
        c.update(L(t), Ms(15), LocalTime{}, rtt, 10e6 * level, 10e6 * level);
      }
    } else {
      // an over-use verdict more than the RTT after the targets rose above 90.9 %
      t += 50;
      c.update(L(t), Ms(0), LocalTime{}, rtt, 10e6 * level, 10e6 * level);
      t += 150;
      c.update(L(t), Ms(0), L(t), rtt, 10e6 * level, 10e6 * level);
    }
    EXPECT_FALSE(c.testing()) << k.name;
    EXPECT_DOUBLE_EQ(c.bps(), k.bps) << k.name;
    EXPECT_DOUBLE_EQ(c.level(), 0.9) << k.name;
    EXPECT_EQ(c.wait(), std::chrono::seconds(30)) << k.name;
    EXPECT_EQ(c.next(), L(t) + std::chrono::seconds(30)) << k.name;
  }
}

TEST(Ceiling, OverflowDuringATestEndsIt) {
  Ceiling c = Learned();
  c.update(L(27'000), Ms(0), LocalTime{}, Ms(100), 9e6, 9e6);
  ASSERT_TRUE(c.testing());
  // a new event at the ceiling's rate confirms it: the test ends, the wait doubles
  c.overflow(L(28'000), 9.5e6, 0);
  EXPECT_FALSE(c.testing());
  EXPECT_DOUBLE_EQ(c.bps(), 10e6);
  EXPECT_EQ(c.wait(), std::chrono::seconds(30));
  EXPECT_EQ(c.next(), L(58'000));
  // a report of the same event ends nothing more and doubles nothing
  c.overflow(L(28'500), 9.5e6, 0);
  EXPECT_EQ(c.wait(), std::chrono::seconds(30));
  EXPECT_EQ(c.next(), L(58'500));
}

TEST(Ceiling, LowerCeilingReplacesAKnownOne) {
  Ceiling c = Learned();
  // events well below the ceiling (1.15 x 8 = 9.2 < 10) learn a lower one
  c.overflow(L(20'000), 8e6, 0);
  EXPECT_DOUBLE_EQ(c.bps(), 10e6);
  c.overflow(L(31'000), 8.2e6, 0);
  EXPECT_DOUBLE_EQ(c.bps(), 8e6);
  EXPECT_EQ(c.wait(), std::chrono::seconds(15));
}

TEST(Ceiling, QuietPeriodsDouble) {
  Ceiling c;
  std::vector<int> want = {120, 240, 480, 960, 960};
  for (int w : want) {
    c.forget(L(0));
    EXPECT_EQ(c.quietFor(), std::chrono::seconds(w));
  }
}

}  // namespace
}  // namespace orvy::bwe
