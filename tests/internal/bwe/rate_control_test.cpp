#include "internal/bwe/rate_control.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "bwe_test_util.h"

namespace orvy::bwe {
namespace {

using testing::L;
using testing::Ms;

constexpr double kMin = 250'000, kMax = 64'000'000;

// A controller whose last change was at t = 0 (a first step with nothing acknowledged
// only sets the time).
RateControl At(double target) {
  RateControl rc(kMin, kMax, target);
  rc.update(Usage::normal, L(0), 0, 0);
  return rc;
}

TEST(RateState, Text) {
  EXPECT_EQ(String(RateState::hold), "hold");
  EXPECT_EQ(String(RateState::increase), "increase");
  EXPECT_EQ(String(RateState::decrease), "decrease");
  EXPECT_EQ(String(static_cast<RateState>(9)), "hold");
}

TEST(RateControl, IncreaseSteps) {
  struct Case {
    const char* name;
    double target, acked;
    double afterMs;
    double want;
  };
  const Case cases[] = {
      // nothing acknowledged: only the time moves
      {"acked 0", 1'000'000, 0, 500, 1'000'000},
      // 8 % a second while the link is unknown, at least 1000
      {"one second", 1'000'000, 2'000'000, 1000, 1'080'000},
      {"capped at 1 s", 1'000'000, 2'000'000, 5000, 1'080'000},
      {"small step", 1'000'000, 2'000'000, 1, 1'001'000},
      // never above 1.5 x acked + 10 000
      {"cap", 2'900'000, 2'000'000, 1000, 3'010'000},
      {"above cap stays", 3'500'000, 2'000'000, 1000, 3'500'000},
      // clamped to the range
      {"max", 63'000'000, 100'000'000, 1000, kMax},
  };
  for (const Case& c : cases) {
    RateControl rc = At(c.target);
    rc.update(Usage::normal, L(c.afterMs), c.acked, c.acked);
    EXPECT_NEAR(rc.target(), c.want, 1e-6) << c.name;
    EXPECT_EQ(rc.lastChange(), L(c.afterMs)) << c.name;
    EXPECT_EQ(rc.state(), RateState::increase) << c.name;
  }
}

TEST(RateControl, DecreaseSteps) {
  struct Case {
    const char* name;
    double target, acked;
    double want;
  };
  const Case cases[] = {
      {"85 % of acked", 3'000'000, 2'000'000, 1'700'000},
      // acked below half the target: the cut is 15 % of the target
      {"acked below half", 3'000'000, 1'000'000, 2'550'000},
      // 85 % of acked above the target, link unknown: unchanged
      {"above target", 3'000'000, 4'000'000, 3'000'000},
      // never below the minimum
      {"min", 280'000, 100'000, kMin},
  };
  for (const Case& c : cases) {
    RateControl rc = At(c.target);
    rc.update(Usage::overuse, L(100), c.acked, c.acked);
    EXPECT_NEAR(rc.target(), c.want, 1e-6) << c.name;
    EXPECT_EQ(rc.state(), RateState::hold) << c.name;
    EXPECT_EQ(rc.lastChange(), L(100)) << c.name;
  }
}

TEST(RateControl, DecreaseAboveTheTargetWithAKnownLink) {
  // 85 % of acked is above the target, and the link is known with a lower bound of
  // exactly 3 200 000 (e - 3 sqrt(0.4 e) = 3200): the cut goes to 85 % of that bound.
  double s = (3 * std::sqrt(0.4) + std::sqrt(0.4 * 9 + 4 * 3200)) / 2;  // sqrt(e)
  double e = s * s;
  RateControl rc = At(3'000'000);
  // Learned a minute ago, so its upper bound has grown past 4 000 000 and the step
  // does not forget it.
  rc.link().update(e * 1000, L(-60'000));
  ASSERT_NEAR(rc.link().lower(), 3'200'000, 1e-3);
  ASSERT_GT(rc.link().upper(L(100)), 4'000'000);
  rc.update(Usage::overuse, L(100), 4'000'000, 4'000'000);
  EXPECT_NEAR(rc.target(), 2'720'000, 1e-3);
}

TEST(RateControl, FirstDecreaseLearnsTheLink) {
  RateControl rc = At(3'000'000);
  rc.reset(3'000'000, L(0));
  ASSERT_TRUE(rc.starting());
  rc.update(Usage::overuse, L(50), 2'000'000, 2'000'000);
  EXPECT_TRUE(rc.link().known());
  EXPECT_DOUBLE_EQ(rc.link().estimate(), 2000);
  EXPECT_DOUBLE_EQ(rc.link().deviation(), 0.4);
  EXPECT_EQ(rc.link().at(), L(50));
  EXPECT_FALSE(rc.starting());  // a decrease ends the start phase
}

TEST(RateControl, DecreaseWithNothingAckedHolds) {
  RateControl rc = At(3'000'000);
  rc.update(Usage::overuse, L(100), 0, 0);
  EXPECT_EQ(rc.state(), RateState::hold);
  EXPECT_EQ(rc.target(), 3'000'000);
  EXPECT_FALSE(rc.link().known());
  EXPECT_EQ(rc.lastChange(), L(0));
}

TEST(RateControl, StateTransitions) {
  RateControl rc = At(1'000'000);
  rc.update(Usage::underuse, L(100), 1'000'000, 1'000'000);
  EXPECT_EQ(rc.state(), RateState::hold);
  EXPECT_EQ(rc.target(), 1'000'000);
  // normal from hold: increase, with the last change reset to now (no growth yet)
  rc.update(Usage::normal, L(600), 1'000'000, 1'000'000);
  EXPECT_EQ(rc.state(), RateState::increase);
  EXPECT_DOUBLE_EQ(rc.target(), 1'001'000);
}

TEST(RateControl, LinkForgottenWhenMediaExceedsItsUpperBound) {
  RateControl rc = At(1'000'000);
  rc.link().update(1'000'000, L(0));
  double upper = rc.link().upper(L(100));
  rc.update(Usage::underuse, L(100), upper, upper);  // at the bound: kept
  EXPECT_TRUE(rc.link().known());
  rc.update(Usage::underuse, L(100), upper * 1.01, upper * 1.01);
  EXPECT_FALSE(rc.link().known());
  // the upper bound doubles every 2 minutes after the last update
  LinkCapacity l;
  l.update(1'000'000, L(0));
  EXPECT_NEAR(l.upper(L(120'000)), 2 * l.upper(L(0)), 1e-6);
  EXPECT_EQ(l.upper(L(-5)), l.upper(L(0)));
  EXPECT_TRUE(std::isinf(LinkCapacity{}.upper(L(0))));
}

TEST(RateControl, StartPhaseGrowsFiftyPercent) {
  RateControl rc = At(1'000'000);
  rc.link().update(900'000, L(0));  // a known link would otherwise mean additive growth
  rc.reset(2'000'000, L(0));
  EXPECT_EQ(rc.target(), 2'000'000);
  EXPECT_FALSE(rc.link().known());
  rc.link().update(900'000, L(0));
  rc.update(Usage::normal, L(1000), 10'000'000, 0);
  EXPECT_NEAR(rc.target(), 3'000'000, 1e-6);
  // after 8 s the start phase ends and growth is additive again
  rc.update(Usage::normal, L(8001), 10'000'000, 0);
  EXPECT_FALSE(rc.starting());
}

TEST(RateControl, ResetNeverLowers) {
  RateControl rc = At(5'000'000);
  rc.reset(1'000'000, L(10));
  EXPECT_EQ(rc.target(), 5'000'000);
  EXPECT_TRUE(rc.starting());
  EXPECT_EQ(rc.state(), RateState::increase);
  rc.reset(100'000'000, L(20));
  EXPECT_EQ(rc.target(), kMax);
}

TEST(RateControl, StaleAndTimeToReduce) {
  RateControl rc = At(1'000'000);
  rc.reset(1'000'000, L(0));
  rc.stale(L(1000), 2'000'000);
  EXPECT_EQ(rc.target(), 1'600'000);
  EXPECT_EQ(rc.state(), RateState::hold);
  EXPECT_FALSE(rc.starting());
  rc.stale(L(2000), 260'000);
  EXPECT_EQ(rc.target(), kMin);

  struct Case {
    double rttMs, sinceMs;
    bool want;
  };
  const Case cases[] = {{50, 49, false}, {50, 50, true}, {1, 9, false}, {1, 10, true},
                        {900, 199, false}, {900, 200, true}};
  for (const Case& c : cases) {
    rc.setRtt(Ms(c.rttMs));
    EXPECT_EQ(rc.timeToReduce(L(2000 + c.sinceMs)), c.want) << c.rttMs << " " << c.sinceMs;
  }
}

// The increase, decrease and link-capacity arithmetic against aiortc's AimdRateControl.
TEST(RateControl, MatchesAiortcArithmetic) {
  std::string text = testing::RunOracle("aimd");
  ASSERT_FALSE(text.empty()) << "the aiortc oracle did not run";
  auto oracle = nlohmann::json::parse(text);

  for (const auto& c : oracle["increase"]) {
    double bitrate = c["bitrate"];
    double elapsed = c["elapsed_ms"];
    double rtt = c["rtt_ms"];
    SCOPED_TRACE(c.dump());
    // multiplicative: link unknown
    RateControl mult = At(bitrate);
    mult.update(Usage::normal, L(elapsed), 1e12, 0);
    EXPECT_NEAR(mult.target() - bitrate, c["mult"].get<double>(), 1.0);
    // additive: link known, not starting; aiortc truncates the rate and the step
    RateControl add = At(bitrate);
    add.link().update(1e15, L(0));  // far above, so media never resets it
    add.setRtt(Ms(rtt));
    EXPECT_NEAR(add.additiveRate(), c["add_per_second"].get<double>(), 1.0);
    add.update(Usage::normal, L(elapsed), 1e12, 0);
    EXPECT_NEAR(add.target() - bitrate, c["add"].get<double>(), 2.0);
  }

  for (const auto& c : oracle["decrease"]) {
    RateControl rc = At(c["bitrate"].get<double>());
    double acked = c["throughput"];
    rc.update(Usage::overuse, L(100), acked, acked);
    EXPECT_NEAR(rc.target(), c["new"].get<double>(), 0.5);
    EXPECT_DOUBLE_EQ(rc.link().estimate(), c["avg_kbps"].get<double>());
    EXPECT_DOUBLE_EQ(rc.link().deviation(), c["var"].get<double>());
  }

  LinkCapacity link;
  for (const auto& c : oracle["link"]) {
    link.update(c["kbps"].get<double>() * 1000, L(0));
    EXPECT_NEAR(link.estimate(), c["avg_kbps"].get<double>(), 1e-9);
    EXPECT_NEAR(link.deviation(), c["var"].get<double>(), 1e-12);
    EXPECT_NEAR(link.lower(), c["lower_kbps"].get<double>() * 1000, 1e-6);
    EXPECT_NEAR(link.upper(L(0)), c["upper_kbps"].get<double>() * 1000, 1e-6);
  }
}

}  // namespace
}  // namespace orvy::bwe
