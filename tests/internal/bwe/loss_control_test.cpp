#include "internal/bwe/loss_control.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "bwe_test_util.h"

namespace orvy::bwe {
namespace {

using testing::L;
using testing::Ms;

constexpr double kMinRate = 250'000, kMaxRate = 64'000'000;

TEST(LossControl, Windows) {
  struct Feed {
    double atMs;
    int64_t reported, lost, recovered;
  };
  struct Case {
    const char* name;
    std::vector<Feed> feeds;
    bool closed;
    double loss;
  };
  const Case cases[] = {
      {"19 packets never close", {{0, 10, 5, 0}, {5000, 9, 5, 0}}, false, 0},
      {"20 packets after 500 ms", {{0, 10, 1, 0}, {500, 10, 1, 0}}, true, 0.1},
      {"20 packets too soon", {{0, 10, 1, 0}, {499, 10, 1, 0}}, false, 0},
      {"1000 packets at once", {{0, 500, 0, 0}, {10, 500, 10, 0}}, true, 0.01},
      // recoveries take losses back, never below 0
      {"recoveries", {{0, 10, 4, 0}, {600, 10, 0, 6}}, true, 0},
      {"recovered before lost", {{0, 10, 0, 3}, {600, 10, 2, 0}}, true, 0.1},
  };
  for (const Case& c : cases) {
    LossControl lc(kMinRate, kMaxRate, 1'000'000);
    for (const Feed& f : c.feeds) lc.add(f.reported, f.lost, f.recovered, L(f.atMs), Ms(100), 1e9);
    EXPECT_EQ(IsSet(lc.lastAt()), c.closed) << c.name;
    EXPECT_DOUBLE_EQ(lc.lastLoss(), c.loss) << c.name;
  }
}

TEST(LossControl, CutsOncePerRoundTripPlus300ms) {
  LossControl lc(kMinRate, kMaxRate, 2'000'000);
  // 3 of 20 lost (15 %) over 500 ms: 0.925 x min(target, delay target)
  lc.add(10, 2, 0, L(0), Ms(300), 1'500'000);
  lc.add(10, 1, 0, L(500), Ms(300), 1'500'000);
  EXPECT_DOUBLE_EQ(lc.target(), 0.925 * 1'500'000);
  EXPECT_EQ(lc.lastDrop(), L(500));
  // another such window closing 500 ms later, within rtt + 300 = 600 ms: no second cut
  lc.add(20, 3, 0, L(1000), Ms(300), 1'500'000);
  EXPECT_EQ(lc.lastAt(), L(1000));
  EXPECT_DOUBLE_EQ(lc.target(), 0.925 * 1'500'000);
  // the next one, 1 s after the cut: cut again, from the loss target (now the lower)
  lc.add(20, 4, 0, L(1500), Ms(300), 1e9);
  EXPECT_DOUBLE_EQ(lc.target(), 0.9 * 0.925 * 1'500'000);
  EXPECT_EQ(lc.lastDrop(), L(1500));
}

TEST(LossControl, RaisesWithoutAHoldBand) {
  LossControl lc(kMinRate, kMaxRate, 1'000'000);
  // 10 % exactly: a rise (there is no hold band); the first rise has no elapsed time
  lc.add(20, 2, 0, L(0), Ms(100), 1e9);
  lc.add(20, 2, 0, L(500), Ms(100), 1e9);
  EXPECT_DOUBLE_EQ(lc.target(), 1'001'000);
  // half a second later: 1.08^0.5
  lc.add(20, 0, 0, L(1000), Ms(100), 1e9);
  EXPECT_NEAR(lc.target(), 1'001'000 * std::sqrt(1.08), 1e-6);
}

TEST(LossControl, ClampsFollowsAndResets) {
  LossControl lc(kMinRate, kMaxRate, 300'000);
  lc.add(10, 10, 0, L(0), Ms(100), 1e9);  // 100 % loss: halve, then clamp to the minimum
  lc.add(10, 10, 0, L(500), Ms(100), 1e9);
  EXPECT_EQ(lc.target(), kMinRate);
  lc.follow(2'000'000);
  EXPECT_EQ(lc.target(), 2'000'000);
  lc.follow(1'000'000);  // never lowers
  EXPECT_EQ(lc.target(), 2'000'000);
  lc.follow(1e12);
  EXPECT_EQ(lc.target(), kMaxRate);

  lc.add(15, 5, 0, L(1000), Ms(100), 1e9);
  lc.reset(1'000'000);
  EXPECT_EQ(lc.target(), kMaxRate);
  EXPECT_EQ(lc.total(), 0);
  EXPECT_EQ(lc.lost(), 0);
  // the window starts again at the next feedback: 20 packets 500 ms after it close it
  lc.add(10, 0, 0, L(5000), Ms(100), 1e9);
  lc.add(10, 0, 0, L(5499), Ms(100), 1e9);
  EXPECT_EQ(lc.lastAt(), L(500));
  lc.add(0, 0, 0, L(5500), Ms(100), 1e9);
  EXPECT_EQ(lc.lastAt(), L(5500));
}

}  // namespace
}  // namespace orvy::bwe
