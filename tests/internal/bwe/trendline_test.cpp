#include "internal/bwe/trendline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bwe_test_util.h"

namespace orvy::bwe {
namespace {

using testing::A;
using testing::Ms;

TEST(Usage, Text) {
  EXPECT_EQ(String(Usage::normal), "normal");
  EXPECT_EQ(String(Usage::overuse), "overuse");
  EXPECT_EQ(String(Usage::underuse), "underuse");
  EXPECT_EQ(String(static_cast<Usage>(7)), "normal");
}

TEST(FitSlope, LeastSquares) {
  struct Case {
    std::vector<TrendPoint> points;
    bool ok;
    double slope;
  };
  const Case cases[] = {
      {{{0, 1}, {1, 3}, {2, 5}}, true, 2},
      {{{0, 0}, {10, -5}}, true, -0.5},
      {{{0, 1}, {1, 0}, {2, 1}, {3, 0}}, true, -0.2},
      {{{5, 1}, {5, 7}}, false, 0},  // all x equal
      {{{3, 3}}, false, 0},
      {{}, false, 0},
  };
  for (const Case& c : cases) {
    auto s = FitSlope(c.points);
    ASSERT_EQ(s.has_value(), c.ok);
    if (s) {
      EXPECT_NEAR(*s, c.slope, 1e-12);
    }
  }
}

// Feeds pairs with 10 ms send spacing and the given arrival spacings (ms) at 10 ms steps
// of the arrival clock; returns the verdicts.
std::vector<Usage> Feed(Trendline& t, const std::vector<double>& arrivalMs, double& clockMs) {
  std::vector<Usage> out;
  for (double a : arrivalMs) {
    clockMs += a;
    out.push_back(t.update(Ms(10), Ms(a), A(clockMs)));
  }
  return out;
}

TEST(Trendline, NoVerdictBeforeTwentyPoints) {
  Trendline t;
  double clock = 0;
  // A queue growing by 20 ms per pair: a steep trend, but the first 19 pairs use a
  // trend of 0.
  auto v = Feed(t, std::vector<double>(19, 30), clock);
  for (size_t i = 0; i < v.size(); ++i) EXPECT_EQ(v[i], Usage::normal) << i;
  EXPECT_EQ(t.modified(), 0);
  // The 20th point gives a slope far above the threshold, but a single pair above it
  // is not enough (5 ms above it so far); the next one, still above, signals.
  EXPECT_EQ(Feed(t, {30}, clock)[0], Usage::normal);
  EXPECT_GT(t.modified(), t.threshold());
  EXPECT_EQ(Feed(t, {30}, clock)[0], Usage::overuse);
}

TEST(Trendline, GainStopsAtSixtyDeltas) {
  Trendline t;
  double clock = 0;
  std::vector<double> wobble;
  for (int i = 0; i < 1100; ++i) wobble.push_back(i % 2 ? 11 : 9);
  Feed(t, wobble, clock);
  EXPECT_EQ(t.deltas(), 1000);
  ASSERT_NE(t.trend(), 0);
  EXPECT_DOUBLE_EQ(t.modified(), 240 * t.trend());
}

TEST(Trendline, ThresholdStaysWithinBounds) {
  Trendline t;
  double clock = 0;
  // Long flat stretches pull the threshold down, steep ones push it up; neither
  // leaves [6, 600].
  for (int round = 0; round < 5; ++round) {
    Feed(t, std::vector<double>(300, 10), clock);
    EXPECT_GE(t.threshold(), 6);
    EXPECT_NEAR(t.threshold(), 6, 1e-9);
    for (int i = 0; i < 400; ++i) {
      // Slopes just within threshold + 15 of each other keep adapting upwards.
      double step = 10 + (t.threshold() + 10) / 240.0 * 10;
      Feed(t, {step}, clock);
      EXPECT_LE(t.threshold(), 600);
      EXPECT_GE(t.threshold(), 6);
    }
  }
}

// The detection and the threshold adaptation, compared with aiortc's OveruseDetector:
// its offset is our 4 x trend (its gain has no factor 4), its time base the arrival
// clock in milliseconds.
TEST(Trendline, MatchesAiortcDetector) {
  std::vector<double> arrivals;
  unsigned seed = 12345;
  auto noise = [&] {
    seed = seed * 1103515245 + 12345;
    return static_cast<double>((seed >> 16) % 3) - 1;  // -1, 0 or 1 ms
  };
  for (int cycle = 0; cycle < 4; ++cycle) {
    for (int i = 0; i < 80; ++i) arrivals.push_back(10 + noise());        // steady
    for (int i = 0; i < 60; ++i) arrivals.push_back(12 + (noise() > 0 ? 1 : 0));  // queue builds
    for (int i = 0; i < 40; ++i) arrivals.push_back(7 + noise());         // drains
  }
  for (int i = 0; i < 50; ++i) arrivals.push_back(10);

  Trendline t;
  std::string input = ::testing::TempDir() + "/bwe_detect_input.txt";
  std::ofstream in(input);
  std::vector<std::pair<std::string, double>> ours;
  double clock = 1000;
  for (double a : arrivals) {
    clock += a;
    Usage u = t.update(Ms(10), Ms(a), A(clock));
    char line[128];
    std::snprintf(line, sizeof line, "%.17g 10 %d %lld\n", 4 * t.trend(), t.deltas(),
                  static_cast<long long>(clock));
    in << line;
    ours.emplace_back(std::string(String(u)), t.threshold());
  }
  in.close();

  std::istringstream out(testing::RunOracle("detect " + input));
  int overuse = 0, underuse = 0;
  for (size_t i = 0; i < ours.size(); ++i) {
    std::string verdict;
    double threshold = 0;
    ASSERT_TRUE(out >> verdict >> threshold) << "oracle output ended at " << i;
    EXPECT_EQ(ours[i].first, verdict) << "pair " << i;
    EXPECT_NEAR(ours[i].second, threshold, 1e-9 * threshold) << "pair " << i;
    overuse += verdict == "overuse";
    underuse += verdict == "underuse";
  }
  // The timeline really exercises both verdicts.
  EXPECT_GT(overuse, 0);
  EXPECT_GT(underuse, 0);
}

}  // namespace
}  // namespace orvy::bwe
