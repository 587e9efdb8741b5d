#include "media/audio/stream_clock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

namespace orvy::media {
namespace {

using std::chrono::milliseconds;

const TimePoint kClockT0 = TimePoint() + std::chrono::hours(1);

// A stream of 20 ms chunks whose samples keep the device's pace (`ppm` off the clock) and
// whose callbacks come `late(t)` after the chunk was complete. Gives, for each second from
// `from` on, the largest distance between a stamp and when the position was really
// reached, in milliseconds.
struct Stream {
  double ppm = 0;
  std::function<double(double t)> late = [](double) { return 0.0; };  // ms
  // Positions skipped (lost) from a time on, to see a real change of footing.
  double lostAt = 1e9;
  int64_t lost = 0;
  double seconds = 30;
};

std::vector<double> WorstPerSecond(const Stream& s) {
  StreamClock clock(48000);
  std::vector<double> worst(static_cast<size_t>(s.seconds), 0.0);
  int64_t pos = 0;
  for (int64_t chunk = 1;; ++chunk) {
    // When the device completed this chunk, in seconds since the start.
    double t = chunk * 0.02 * (1 + s.ppm * 1e-6);
    if (t >= s.seconds) break;
    // After a loss, every position is reached that much later than its count says.
    pos = chunk * 960 - (t >= s.lostAt ? s.lost : 0);
    auto now = kClockT0 + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(t + s.late(t) / 1000));
    TimePoint got = clock.reached(pos, now);
    double err = std::abs(std::chrono::duration<double>(got - kClockT0).count() - t) * 1000;
    auto& w = worst[static_cast<size_t>(t)];
    w = std::max(w, err);
  }
  return worst;
}

TEST(StreamClock, StampsWhenPositionsWereReached) {
  std::mt19937 dice(7);
  std::uniform_real_distribution<double> upTo10(0, 10);
  // Lateness that climbs to 18 ms over 4 s and falls back at once, three times, on top of
  // a few milliseconds of noise: what a busy machine did to a sound server's microphone.
  auto creeping = [&](double t) {
    double phase = std::fmod(t, 9.0);
    return (phase > 2 && phase < 6 ? (phase - 2) * 4.5 : 0.0) + upTo10(dice) * 0.3;
  };
  struct Case {
    const char* name;
    Stream s;
    double from;     // seconds in
    double within;   // ms
  };
  const Case cases[] = {
      {"on time", {}, 0, 0.001},
      {"noise of up to 10 ms", {.late = [&](double) { return upTo10(dice); }}, 1, 1.0},
      {"creeping lateness", {.late = creeping}, 1, 1.5},
      {"device 200 ppm slow", {.ppm = 200}, 0, 1.7},
      {"device 200 ppm fast", {.ppm = -200}, 0, 0.01},
      {"slow device, noisy callbacks", {.ppm = 150, .late = [&](double) { return upTo10(dice); }}, 1, 2.0},
      // A loaded machine that let the sound server fall behind: every callback 60 to
      // 200 ms late for three seconds, then on time again. Not a loss of samples.
      {"a busy stretch", {.late = [&](double t) { return t >= 10 && t < 13 ? 60 + upTo10(dice) * 14 : 0.0; }}, 0,
       0.001},
  };
  for (const Case& c : cases) {
    std::vector<double> worst = WorstPerSecond(c.s);
    for (size_t sec = static_cast<size_t>(c.from); sec < worst.size(); ++sec) {
      EXPECT_LE(worst[sec], c.within) << c.name << ", second " << sec;
    }
  }
}

TEST(StreamClock, ALongLateStretchIsTakenAsLostSamples) {
  // 100 ms of the stream lost at 10 s: every position after it is reached 100 ms later
  // than before. Within a little more than two seconds the stamps stand on the new footing.
  Stream s{.lostAt = 10, .lost = 4800, .seconds = 20};
  std::vector<double> worst = WorstPerSecond(s);
  for (size_t sec = 0; sec < 10; ++sec) EXPECT_LE(worst[sec], 0.001) << sec;
  EXPECT_GE(worst[11], 90) << "two seconds of stamps still on the old footing";
  for (size_t sec = 13; sec < worst.size(); ++sec) EXPECT_LE(worst[sec], 0.001) << sec;
  // The same with callbacks a few milliseconds late at random.
  std::mt19937 dice(3);
  std::uniform_real_distribution<double> upTo3(0, 3);
  Stream noisy{.late = [&](double) { return upTo3(dice); }, .lostAt = 10, .lost = 4800, .seconds = 20};
  worst = WorstPerSecond(noisy);
  for (size_t sec = 13; sec < worst.size(); ++sec) EXPECT_LE(worst[sec], 3.5) << sec;

  // A stretch below what counts as lost waits for the old lateness to be forgotten.
  s.lost = 960;
  worst = WorstPerSecond(s);
  EXPECT_GE(worst[15], 19);
  for (size_t sec = 19; sec < worst.size(); ++sec) EXPECT_LE(worst[sec], 0.001) << sec;
}

TEST(StreamClock, AStreamThatStoodStillStartsAfresh) {
  StreamClock clock(48000);
  EXPECT_EQ(clock.reached(960, kClockT0), kClockT0);
  EXPECT_EQ(clock.of(0), kClockT0 - milliseconds(20));
  // Ten seconds with nothing, and the samples go on where they stopped: the old footing
  // says nothing about them.
  EXPECT_EQ(clock.reached(1920, kClockT0 + std::chrono::seconds(10)), kClockT0 + std::chrono::seconds(10));
  // Positions beyond a day's worth keep their precision.
  const int64_t day = int64_t{48000} * 86400 * 3;
  StreamClock late(48000);
  EXPECT_EQ(late.reached(day + 480, kClockT0), kClockT0);
  EXPECT_EQ(late.of(day), kClockT0 - milliseconds(10));
}

}  // namespace
}  // namespace orvy::media
