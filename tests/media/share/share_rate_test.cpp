// The share's quality ladder on scripted estimates and encoder readings.
#include "media/share/share_rate.h"

#include <gtest/gtest.h>

#include <vector>

namespace orvy::media {
namespace {

using namespace std::chrono_literals;

const TimePoint kT0 = TimePoint{} + 1h;

MeterReading Reading(int w, int h, int fps, int64_t bps = 0) {
  MeterReading m;
  m.width = w;
  m.height = h;
  m.fresh_fps = fps;
  m.bits_per_second = bps;
  return m;
}

bwe::Snapshot Target(int64_t bps) {
  bwe::Snapshot s;
  s.Target = bps;
  return s;
}

std::vector<Rung> R(std::initializer_list<Rung> r) { return r; }

TEST(ShareRate, RungsOfAFullHDPictureAndTheFloor) {
  ShareRate rate(0, 60);
  rate.learnSize(1920, 1080);
  EXPECT_EQ(rate.rungs(), R({{0, 60}, {900, 60}, {720, 60}, {540, 60}, {360, 60}, {360, 30}, {360, 15}}));
  rate.setFloor(540);
  EXPECT_EQ(rate.rungs(), R({{0, 60}, {900, 60}, {720, 60}}));
}

TEST(ShareRate, RungsTable) {
  struct Case {
    int user_height, user_fps, w, h;
    std::vector<Rung> rungs;
  };
  const Case cases[] = {
      {0, 30, 1280, 720, R({{0, 30}, {540, 30}, {360, 30}, {360, 15}})},
      {720, 15, 1280, 720, R({{720, 15}, {540, 15}, {360, 15}})},
      {0, 60, 640, 360, R({{0, 60}, {0, 30}, {0, 15}})},
      // A negative height from the page is the picture's own.
      {-480, 30, 2560, 1440, R({{0, 30}, {1080, 30}, {900, 30}, {720, 30}, {540, 30}, {360, 30}, {360, 15}})},
  };
  for (const Case& c : cases) {
    ShareRate rate(c.user_height, c.user_fps);
    rate.learnSize(c.w, c.h);
    EXPECT_EQ(rate.rungs(), c.rungs) << c.user_height << "p" << c.user_fps << " on " << c.h;
  }
}

TEST(ShareRate, CeilingAndStartRate) {
  struct Case {
    int user_height, user_fps, w, h;  // w = 0: the size is not known yet
    int64_t ceiling, initial;
  };
  const Case cases[] = {
      {0, 60, 0, 0, 19'906'560, 6'000'000},        // 1440 × 2560 × 60 × 0.09
      {720, 15, 0, 0, 1'500'000, 1'500'000},       // 1,244,160 is below the floor
      {0, 60, 1920, 1080, 11'197'440, 6'000'000},  // the learned picture
      {0, 60, 7680, 4320, 50'000'000, 6'000'000},  // clamped
      {-1, 30, 0, 0, 9'953'280, 6'000'000},
  };
  for (const Case& c : cases) {
    ShareRate rate(c.user_height, c.user_fps);
    if (c.w > 0) rate.learnSize(c.w, c.h);
    EXPECT_EQ(rate.ceiling(), c.ceiling) << c.user_height << "p" << c.user_fps;
    EXPECT_EQ(rate.initial(), c.initial);
  }
}

TEST(ShareRate, NoEstimateIsTheCeiling) {
  ShareRate rate(0, 60);
  ShareRate::Tick t = rate.tick(Reading(1920, 1080, 60), kT0, bwe::Snapshot{});
  EXPECT_EQ(t.limit, "ceiling");
  EXPECT_EQ(t.bitrate, 11'197'440);
  EXPECT_TRUE(t.apply);
}

TEST(ShareRate, SmallChangesAreNotApplied) {
  ShareRate rate(0, 60);
  const MeterReading m = Reading(1920, 1080, 60);
  EXPECT_TRUE(rate.tick(m, kT0, Target(8'000'000)).apply);
  EXPECT_FALSE(rate.tick(m, kT0 + 250ms, Target(8'390'000)).apply);   // +4.9 %
  EXPECT_TRUE(rate.tick(m, kT0 + 500ms, Target(8'400'000)).apply);    // +5 %
  EXPECT_FALSE(rate.tick(m, kT0 + 750ms, Target(8'240'000)).apply);   // -1.9 %
  ShareRate::Tick down = rate.tick(m, kT0 + 1s, Target(8'232'000));   // -2 %
  EXPECT_TRUE(down.apply);
  EXPECT_EQ(down.bitrate, 8'232'000);
  EXPECT_EQ(rate.current().applied, 8'232'000);
}

// Ticks every 250 ms from `from` to `to` and answers the moves with their times.
struct Move {
  Duration at;
  Rung rung;
  std::string reason;
};
std::vector<Move> Ticks(ShareRate& rate, Duration from, Duration to, const std::function<MeterReading(Duration)>& m,
                      const std::function<bwe::Snapshot(Duration)>& est) {
  std::vector<Move> moves;
  for (Duration t = from; t <= to; t += 250ms) {
    ShareRate::Tick tick = rate.tick(m(t), kT0 + t, est(t));
    if (tick.rung) moves.push_back({t, *tick.rung, tick.reason});
  }
  return moves;
}

TEST(ShareRate, SettlesThreeSecondsThenTwoAfterEachSwitch) {
  ShareRate rate(0, 60);
  auto m = [](Duration) { return Reading(1920, 1080, 60); };
  // 1 Mb/s is far below the top's need (4.4 Mb/s): down as soon as the ladder may move.
  std::vector<Move> moves = Ticks(rate, 0s, 10s, m, [](Duration t) { return Target(t < 5s ? 1'000'000 : 100'000); });
  ASSERT_GE(moves.size(), 2u);
  EXPECT_EQ(moves[0].at, 3500ms);  // the drop timer starts at 3 s and needs 0.5 s
  EXPECT_EQ(moves[0].rung, (Rung{360, 60}));
  EXPECT_EQ(moves[0].reason, "bandwidth");
  // Settling again until 5.5 s; then 1.5 s below three quarters of the need.
  EXPECT_EQ(moves[1].at, 7000ms);
  EXPECT_EQ(moves[1].rung, (Rung{360, 15}));
}

TEST(ShareRate, OvershootBarsTheRungLongerEachTime) {
  ShareRate rate(0, 60);
  bool over = true;
  Duration over_from = 0s;
  auto m = [&](Duration t) { return Reading(1920, 1080, 60, over && t >= over_from ? 30'000'000 : 2'000'000); };
  auto est = [](Duration) { return Target(10'000'000); };
  std::vector<Move> first = Ticks(rate, 0s, 5s, m, est);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].at, 5s);  // 2 s of overshoot after the 3 s of settling
  EXPECT_EQ(first[0].reason, "overshoot");
  EXPECT_EQ(first[0].rung, (Rung{900, 60}));

  over = false;
  std::vector<Move> back = Ticks(rate, 5250ms, 80s, m, est);
  ASSERT_FALSE(back.empty());
  EXPECT_GE(back[0].at, 65s + 6s);  // barred 60 s, then 6 s of headroom
  EXPECT_EQ(back[0].rung, (Rung{0, 60}));
  EXPECT_EQ(back[0].reason, "headroom");

  over = true;
  over_from = back[0].at + 2s;
  std::vector<Move> second = Ticks(rate, back[0].at + 250ms, back[0].at + 5s, m, est);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].reason, "overshoot");
  over = false;
  std::vector<Move> again = Ticks(rate, second[0].at + 250ms, second[0].at + 200s, m, est);
  ASSERT_FALSE(again.empty());
  EXPECT_GE(again[0].at, second[0].at + 120s);  // doubled
  EXPECT_LE(again[0].at, second[0].at + 128s);
}

TEST(ShareRate, ViewerEstimateCountsFromTheSecondOfARun) {
  ShareRate rate(0, 60);
  const MeterReading m = Reading(1920, 1080, 60);
  rate.onREMB(2'000'000, kT0);
  EXPECT_EQ(rate.tick(m, kT0, Target(8'000'000)).limit, "uplink");
  rate.onREMB(2'000'000, kT0 + 2500ms);
  ShareRate::Tick t = rate.tick(m, kT0 + 2500ms, Target(8'000'000));
  EXPECT_EQ(t.limit, "viewer");
  EXPECT_EQ(t.bitrate, 2'000'000);
  EXPECT_EQ(rate.tick(m, kT0 + 5400ms, Target(8'000'000)).limit, "viewer");
  EXPECT_EQ(rate.tick(m, kT0 + 5500ms, Target(8'000'000)).limit, "uplink");  // 3 s old
  rate.onREMB(2'000'000, kT0 + 8100ms);  // more than 2.5 s after the last: a new run
  EXPECT_EQ(rate.tick(m, kT0 + 8100ms, Target(8'000'000)).limit, "uplink");
}

TEST(ShareRate, HoldsAtTheLastRungWithALowerLayer) {
  ShareRate rate(0, 60);
  rate.learnSize(1920, 1080);
  rate.setFloor(540);
  auto m = [](Duration) { return Reading(1920, 1080, 60); };
  std::vector<Move> moves = Ticks(rate, 0s, 20s, m, [](Duration) { return Target(300'000); });
  ASSERT_FALSE(moves.empty());
  EXPECT_EQ(moves.back().rung, (Rung{720, 60}));
  EXPECT_TRUE(rate.onHold());
  EXPECT_EQ(rate.picture(), (Rung{0, 60}));
  EXPECT_EQ(rate.limitedBy(), "bandwidth");
}

// The floor counts only while a lower layer can go out: when it goes away the held top comes
// back at once over the whole ladder and steps down to a rung that fits; when it comes back
// the top moves up to the last rung above it.
TEST(ShareRate, AFloorThatGoesAwayReleasesTheTop) {
  ShareRate rate(0, 60);
  rate.learnSize(1920, 1080);
  rate.setFloor(540, kT0);
  auto m = [](Duration) { return Reading(1920, 1080, 60); };
  auto est = [](Duration) { return Target(600'000); };
  Ticks(rate, 0s, 20s, m, est);
  ASSERT_TRUE(rate.onHold());

  rate.setFloor(0, kT0 + 20s);
  EXPECT_EQ(rate.rungs(), R({{0, 60}, {900, 60}, {720, 60}, {540, 60}, {360, 60}, {360, 30}, {360, 15}}));
  ShareRate::Tick back = rate.tick(m(20s), kT0 + 20s, est(20s));
  EXPECT_EQ(back.hold, "is back");
  EXPECT_EQ(back.reason, "no lower layer");
  EXPECT_FALSE(back.rung.has_value());
  EXPECT_FALSE(rate.onHold());
  EXPECT_EQ(rate.picture(), (Rung{720, 60}));
  std::vector<Move> moves = Ticks(rate, 20s + 250ms, 30s, m, est);
  ASSERT_FALSE(moves.empty());
  EXPECT_EQ(moves.back().rung, (Rung{360, 60}));  // 489 kb/s of need fit in 600
  EXPECT_FALSE(rate.onHold());

  rate.setFloor(540, kT0 + 30s);
  EXPECT_EQ(rate.rungs(), R({{0, 60}, {900, 60}, {720, 60}}));
  ShareRate::Tick up = rate.tick(m(30s), kT0 + 30s, est(30s));
  ASSERT_TRUE(up.rung.has_value());
  EXPECT_EQ(up.from, (Rung{360, 60}));
  EXPECT_EQ(*up.rung, (Rung{720, 60}));
  EXPECT_EQ(up.reason, "lower layer");
  EXPECT_TRUE(up.apply);
}

}  // namespace
}  // namespace orvy::media
