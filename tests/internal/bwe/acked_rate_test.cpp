#include "internal/bwe/acked_rate.h"

#include <gtest/gtest.h>

#include <vector>

#include "bwe_test_util.h"

namespace orvy::bwe {
namespace {

using testing::A;
using testing::Ms;

TEST(AckedRate, RateAndCarried) {
  struct Sample {
    double atMs;
    int64_t size;
  };
  struct Case {
    const char* name;
    double windowMs;
    std::vector<Sample> samples;
    double rate, carried;
  };
  const Case cases[] = {
      {"3 samples", 0, {{0, 1000}, {10, 1000}, {20, 1000}}, 0, 0},
      // 4 samples at one instant: the span is a fifth of 750 ms
      {"same instant", 0, {{5, 1000}, {5, 1000}, {5, 1000}, {5, 1000}}, 32000 / 0.15, 0},
      {"one second worth", 0,
       {{0, 1000}, {100, 1000}, {200, 1000}, {300, 1000}, {400, 1000}}, 40000 / 0.4, 32000 / 0.4},
      // the 250 ms meter: span at least 50 ms
      {"short window", 250, {{0, 500}, {10, 500}, {20, 500}, {30, 500}}, 16000 / 0.05, 0},
      {"short window carried", 250,
       {{0, 500}, {20, 500}, {40, 500}, {60, 500}}, 16000 / 0.06, 12000 / 0.06},
      // samples more than the window before the newest fall out from the front
      {"window slides", 0,
       {{0, 9999}, {100, 9999}, {200, 1000}, {400, 1000}, {700, 1000}, {851, 1000}},
       32000 / 0.651, 24000 / 0.651},
      // the arrival clock may read zero or less
      {"negative arrivals", 0,
       {{-300, 1000}, {-200, 1000}, {-100, 1000}, {0, 1000}}, 32000 / 0.3, 24000 / 0.3},
  };
  for (const Case& c : cases) {
    AckedRate m(Ms(c.windowMs));
    for (const Sample& s : c.samples) m.add(A(s.atMs), s.size);
    EXPECT_NEAR(m.rate(), c.rate, 1e-6) << c.name;
    EXPECT_NEAR(m.carried(), c.carried, 1e-6) << c.name;
  }
}

TEST(AckedRate, DefaultWindow) {
  EXPECT_EQ(AckedRate().window(), Ms(750));
  EXPECT_EQ(AckedRate(Ms(-5)).window(), Ms(750));
  EXPECT_EQ(AckedRate(Ms(250)).window(), Ms(250));
}

}  // namespace
}  // namespace orvy::bwe
