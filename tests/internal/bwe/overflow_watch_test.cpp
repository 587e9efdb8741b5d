#include "internal/bwe/overflow_watch.h"

#include <gtest/gtest.h>

#include <vector>

#include "bwe_test_util.h"

namespace orvy::bwe {
namespace {

using testing::L;

TEST(OverflowWatch, Marks) {
  struct Tally {
    double atMs;
    int64_t reported, lost, recovered;
  };
  struct Case {
    const char* name;
    std::vector<Tally> tallies;  // the last one is "now"
    double overuseMs;            // < -1e8: never
    bool marked;
  };
  constexpr double never = -1e9;
  const std::vector<Tally> twoOfForty = {{-600, 60, 0, 0}, {0, 20, 0, 0}, {100, 20, 2, 0}};
  const Case cases[] = {
      // 2 of the 40 packets of the last 250 ms, 200 ms after an over-use verdict
      {"burst during over-use", twoOfForty, -100, true},
      // without a recent verdict the 100 newest packets count: 2 % is below 20 %
      {"no over-use", twoOfForty, never, false},
      {"over-use 500 ms ago", twoOfForty, -400, false},
      {"heavy loss alone", {{0, 50, 10, 0}, {100, 50, 15, 0}}, never, true},
      {"heavy loss, too few packets", {{0, 40, 10, 0}, {100, 50, 15, 0}}, never, false},
      // a feedback whose recoveries equal its losses never marks
      {"recoveries equal losses", {{0, 100, 50, 0}, {100, 20, 5, 5}}, -10, false},
      // tallies older than 1 s are gone: only 50 packets remain
      {"old tallies dropped", {{-1001, 60, 30, 0}, {0, 50, 15, 0}}, never, false},
  };
  for (const Case& c : cases) {
    OverflowWatch w;
    LocalTime overuse = c.overuseMs < -1e8 ? LocalTime{} : L(c.overuseMs);
    for (const Tally& t : c.tallies) w.add(t.reported, t.lost, t.recovered, overuse, L(t.atMs));
    EXPECT_EQ(w.at() == L(c.tallies.back().atMs), c.marked) << c.name;
  }
}

TEST(OverflowWatch, RecentLoss) {
  OverflowWatch w;
  w.add(100, 10, 0, LocalTime{}, L(0));
  w.add(10, 0, 0, LocalTime{}, L(300));
  w.add(10, 3, 1, LocalTime{}, L(400));
  // need 20: the two tallies of the last 250 ms suffice (2 of 20)
  EXPECT_DOUBLE_EQ(*w.loss(L(400), 20), 0.1);
  // need 30: walk on into the old tally
  EXPECT_DOUBLE_EQ(*w.loss(L(400), 30), 12.0 / 120);
  EXPECT_FALSE(w.loss(L(400), 121));
  // net losses never go below 0
  OverflowWatch r;
  r.add(30, 0, 5, LocalTime{}, L(0));
  EXPECT_DOUBLE_EQ(*r.loss(L(0), 20), 0);
}

TEST(OverflowWatch, CongestedForThreeSeconds) {
  OverflowWatch w;
  EXPECT_FALSE(w.congested(L(0)));
  w.add(100, 30, 0, LocalTime{}, L(0));
  EXPECT_TRUE(w.congested(L(2999)));
  EXPECT_FALSE(w.congested(L(3000)));
}

}  // namespace
}  // namespace orvy::bwe
