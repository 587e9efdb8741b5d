/*
 * Pins the numbers behind the parity packets: how many a group of packets gets at a given rate,
 * when held packets are due, which MIME type marks parity, and how a sampled level fades. Count is
 * checked twice, against a fixed table and against a Python script that works in exact fractions.
 * Due and Level take ages and times as arguments, so nothing here sleeps or reads a clock.
 */
#include "internal/fec/rate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <string>

#include "internal/fec/level.h"

namespace orvy::fec {
namespace {

// The rows show a ceiling as well as the growth: 16 packets stop at 8 even at an infinite rate,
// and 128, 200 and 2^40 packets stop at 64. One packet still gets 1. A count or rate of zero or
// below, and a NaN rate, give 0.
TEST(Count, ValuesOfTheTable) {
  struct Case {
    int64_t n;
    double p;
    int want;
  };
  const Case cases[] = {
      {16, 0.003, 1}, {16, 0.01, 2},   {16, 0.02, 3},   {16, 0.05, 5},   {16, 0.1, 8},
      {16, 0.2, 8},   {128, 0.003, 3}, {128, 0.01, 7},  {128, 0.02, 10}, {128, 0.05, 20},
      {128, 0.1, 38}, {128, 0.2, 64},  {10, 0.002, 0},  {1, 0.05, 1},    {2, 0.05, 1},
      {200, 0.5, 64}, {0, 0.5, 0},     {-3, 0.5, 0},    {16, 0, 0},      {16, -1, 0},
      {16, std::numeric_limits<double>::quiet_NaN(), 0},
      {16, std::numeric_limits<double>::infinity(), 8},
      {int64_t(1) << 40, 0.01, 64},
  };
  for (const Case& c : cases) EXPECT_EQ(Count(c.n, c.p), c.want) << c.n << " at " << c.p;
}

// The counts computed exactly, with rational arithmetic, by an independent script.
TEST(Count, MatchesExactRationalBinomials) {
  const char* src = std::getenv("ORVY_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  std::string cmd = std::string("/usr/bin/python3 ") + src + "/tests/internal/fec/count_exact.py";
  FILE* f = popen(cmd.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string out;
  char buf[4096];
  // Drains the pipe until fread returns 0, so the script can finish writing before pclose waits
  // for it.
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  ASSERT_EQ(pclose(f), 0) << out;
  std::istringstream lines(out);
  int cases = 0, near = 0;
  int64_t n;
  std::string p;
  int want, tie;
  while (lines >> n >> p >> want >> tie) {
    ++cases;
    // A chance within a billionth of the bound may round either way in floating point.
    if (tie) {
      ++near;
      continue;
    }
    EXPECT_EQ(Count(n, std::stod(p)), want) << n << " packets at " << p;
  }
  // The loop ends quietly on empty or misshapen output, so a minimum number of cases keeps the
  // test from passing on nothing. The bound on ties keeps the skipped rows few.
  EXPECT_GT(cases, 400);
  EXPECT_LT(near, 5);
}

// The share is relative to 16 packets: Count(16, 0.01) is 2, hence 2/16.
TEST(Count, Overhead) {
  EXPECT_EQ(Overhead(0), 0);
  EXPECT_EQ(Overhead(0.002), 0);
  EXPECT_EQ(Overhead(0.01), 2 / 16.0);
  EXPECT_EQ(Overhead(0.2), 8 / 16.0);
}

// tail(n, k, p) is the chance of more than k hits in n tries: for 2, 0, 0.5 it is 1 - 0.25 = 0.75.
// The last check guards against rounding below zero.
TEST(Count, Tail) {
  EXPECT_NEAR(tail(2, 0, 0.5), 0.75, 1e-12);
  EXPECT_NEAR(tail(3, 1, 0.1), 1 - 0.729 - 3 * 0.1 * 0.81, 1e-12);
  EXPECT_EQ(tail(5, 5, 0.3), 0);
  EXPECT_GE(tail(100, 99, 0.5), 0);
}

// Any one of the three triggers is enough, but with nothing held even a key frame after 100 ms is
// not due.
TEST(Due, KeyFramesSixteenPacketsOrThirtyMilliseconds) {
  using std::chrono::milliseconds;
  struct Case {
    size_t held;
    milliseconds age;
    bool key;
    bool want;
  };
  const Case cases[] = {
      {0, milliseconds(100), true, false}, {1, milliseconds(0), true, true},
      {1, milliseconds(29), false, false}, {1, milliseconds(30), false, true},
      {15, milliseconds(0), false, false}, {16, milliseconds(0), false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Due(c.held, c.age, c.key), c.want) << c.held << " " << c.age.count() << " " << c.key;
  }
}

TEST(IsParity, IgnoresCase) {
  EXPECT_TRUE(IsParity("video/x-orvy-fec"));
  EXPECT_TRUE(IsParity("VIDEO/X-Orvy-FEC"));
  EXPECT_FALSE(IsParity("video/x-orvy-fec "));
  EXPECT_FALSE(IsParity("video/H264"));
  EXPECT_FALSE(IsParity(""));
}

TEST(Level, DecaysByHalfEveryFourSeconds) {
  using namespace std::chrono;
  // The offset keeps t away from the zero time, which Add ignores.
  const Level::Clock::time_point t = Level::Clock::time_point{} + seconds(100);
  Level l;
  EXPECT_EQ(l.Get(t), 0);
  l.Add(t, 0.2);
  EXPECT_DOUBLE_EQ(l.Get(t), 0.2);
  EXPECT_DOUBLE_EQ(l.Get(t + seconds(4)), 0.1);
  EXPECT_EQ(l.Get(t + seconds(30)), 0);  // 0.2 / 2^7.5 is below 0.0015
  EXPECT_DOUBLE_EQ(l.Get(t - seconds(1)), 0.2);

  // A smaller sample leaves the peak; one at or above the decayed level replaces it.
  l.Add(t + seconds(4), 0.05);
  EXPECT_DOUBLE_EQ(l.Get(t + seconds(4)), 0.1);
  // By now 0.2 has halved twice to 0.05, so 0.06 replaces it and the decay restarts from here.
  l.Add(t + seconds(8), 0.06);
  EXPECT_DOUBLE_EQ(l.Get(t + seconds(8)), 0.06);
  EXPECT_DOUBLE_EQ(l.Get(t + seconds(12)), 0.03);

  // Samples at the zero time or not after the last one change nothing.
  l.Add(Level::Clock::time_point{}, 0.9);
  l.Add(t + seconds(8), 0.9);
  l.Add(t + seconds(5), 0.9);
  EXPECT_DOUBLE_EQ(l.Get(t + seconds(8)), 0.06);
}

}  // namespace
}  // namespace orvy::fec
