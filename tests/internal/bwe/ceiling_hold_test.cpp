#include "internal/bwe/ceiling_hold.h"

#include <gtest/gtest.h>

#include "bwe_test_util.h"

namespace orvy::bwe {
namespace {

using testing::L;
using testing::Ms;

struct Fixture {
  RateControl rate{250'000, 64'000'000, 6'000'000};
  LossControl loss{250'000, 64'000'000, 6'000'000};
  CeilingHold hold;

  double run(double atMs, double acked, bool overflowed = false, double carried = 0,
             double queueAtMs = -1) {
    CeilingHold::Input in;
    in.overflowed = overflowed;
    in.now = L(atMs);
    in.acked = acked;
    in.recentCarried = carried;
    in.queueAt = queueAtMs < 0 ? LocalTime{} : L(queueAtMs);
    in.rtt = Ms(100);
    return hold.holdUnderCeiling(in, rate, loss);
  }
};

TEST(CeilingHold, ReportsOverflowsOnlyWithAFreshQueue) {
  struct Case {
    const char* name;
    bool overflowed;
    double queueAtMs;
    bool reported;
  };
  const Case cases[] = {
      {"fresh queue", true, 9'600, true},
      {"queue 500 ms old", true, 9'500, true},
      {"queue too old", true, 9'499, false},
      {"no queue ever", true, -1, false},
      {"no overflow", false, 10'000, false},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.run(10'000, 4e6, c.overflowed, 4e6, c.queueAtMs);
    EXPECT_EQ(f.hold.ceiling().candidate() > 0, c.reported) << c.name;
  }
}

TEST(CeilingHold, EventAfterAFallOfTheAcknowledgedRateIsIgnored) {
  Fixture f;
  // 6 Mbps acknowledged 2 s before; an overflow now at 5 Mbps carried: 5.75 < 6
  f.run(8'000, 6e6);
  f.run(10'000, 5e6, true, 5e6, 10'000);
  EXPECT_EQ(f.hold.ceiling().candidate(), 0);
  // only rates 1 to 3 s old count: 0.9 s old is too recent, 3.1 s too old
  Fixture g;
  g.run(9'100, 6e6);
  g.run(10'000, 5e6, true, 5e6, 10'000);
  EXPECT_EQ(g.hold.ceiling().candidate(), 5e6);
  Fixture h;
  h.run(6'900, 6e6);
  h.run(10'000, 5e6, true, 5e6, 10'000);
  EXPECT_EQ(h.hold.ceiling().candidate(), 5e6);
}

TEST(CeilingHold, LearnsHoldsAndForgets) {
  Fixture f;
  EXPECT_EQ(f.run(0, 4e6, true, 4e6, 0), 0);
  // 12 s later a second event agrees: the ceiling is the pacer's
  EXPECT_EQ(f.run(12'000, 4e6, true, 4e6, 12'000), 4e6);
  EXPECT_DOUBLE_EQ(f.hold.ceiling().cap(), 3.6e6);
  // run a whole test to its end with both targets at the level
  double t = 27'000;
  f.rate.setTarget(3.6e6);
  f.loss.setTarget(3.6e6);
  f.rate.link().update(3e6, L(t));
  while (f.hold.ceiling().known() && t < 40'000) {
    double e = f.hold.ceiling().cap();
    f.rate.setTarget(std::max(f.rate.target(), e));
    f.loss.setTarget(std::max(f.loss.target(), e * 1.5));
    f.run(t, e);
    t += 50;
  }
  ASSERT_FALSE(f.hold.ceiling().known());
  // the ceiling was forgotten at its last level: both targets restart from that cap
  // and the link capacity is forgotten
  EXPECT_NEAR(f.rate.target(), 4e6 * 1.09, 1);
  EXPECT_NEAR(f.loss.target(), 4e6 * 1.09, 1);
  EXPECT_FALSE(f.rate.link().known());
  EXPECT_EQ(f.run(t, 4e6), 0);
}

// A reset forgets the ceiling; the controllers that wandered above its cap come down to
// it first, those below stay, and nothing moves while no ceiling is known.
TEST(CeilingHold, ClearBringsTheControllersDownToTheCap) {
  struct Case {
    const char* name;
    bool learned;
    double rate, loss;
    double rateAfter, lossAfter;
  };
  const Case cases[] = {
      {"both above the cap", true, 6e6, 9e6, 3.6e6, 3.6e6},
      {"one below it", true, 2e6, 9e6, 2e6, 3.6e6},
      {"no ceiling", false, 6e6, 9e6, 6e6, 9e6},
  };
  for (const Case& c : cases) {
    Fixture f;
    if (c.learned) {
      f.run(0, 4e6, true, 4e6, 0);
      f.run(12'000, 4e6, true, 4e6, 12'000);
      ASSERT_DOUBLE_EQ(f.hold.ceiling().cap(), 3.6e6) << c.name;
    }
    f.rate.setTarget(c.rate);
    f.loss.setTarget(c.loss);
    f.hold.clear(f.rate, f.loss);
    EXPECT_FALSE(f.hold.ceiling().known()) << c.name;
    EXPECT_EQ(f.hold.ceiling().quiet(), LocalTime{}) << c.name;
    EXPECT_DOUBLE_EQ(f.rate.target(), c.rateAfter) << c.name;
    EXPECT_DOUBLE_EQ(f.loss.target(), c.lossAfter) << c.name;
  }
}

}  // namespace
}  // namespace orvy::bwe
