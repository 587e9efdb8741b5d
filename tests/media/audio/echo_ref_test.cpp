#include "media/audio/echo_ref.h"

#include <gtest/gtest.h>

#include <vector>

namespace orvy::media {
namespace {

using std::chrono::milliseconds;

const TimePoint kT0 = TimePoint{} + std::chrono::hours(1);

TEST(EchoRef, KeepsTheMonoOfWhatWasPlayed) {
  EchoRef ref;
  // Stereo: the mean of both, truncated towards zero; six channels: the first two.
  std::vector<int16_t> stereo = {32767, 32767, -3, 0, 5, 0};
  ref.played(stereo, 3, kT0);
  std::vector<int16_t> six = {10, 20, 99, 99, 99, 99};
  ref.played(six, 1, kT0);
  std::vector<int16_t> mono = {-7};
  ref.played(mono, 1, kT0);
  std::vector<int16_t> got(7, 1);
  ref.read(-1, got);
  EXPECT_EQ(got, (std::vector<int16_t>{0, 32767, -1, 2, 15, -7, 0}));
  EXPECT_EQ(ref.written(), 5);
}

TEST(EchoRef, IgnoresEmptyOrShortWrites) {
  EchoRef ref;
  std::vector<int16_t> one = {1};
  ref.played(one, 0, kT0);
  ref.played(one, 2, kT0);
  EXPECT_EQ(ref.written(), 0);
  EXPECT_FALSE(ref.clock(kT0));
}

TEST(EchoRef, ClockFollowsTheLastWriteUntilItIsStale) {
  EchoRef ref;
  std::vector<int16_t> render(2 * 960, 0);
  ref.played(render, 960, kT0);
  ref.played(render, 960, kT0 + milliseconds(20));
  struct Case {
    milliseconds after;
    std::optional<double> want;
  };
  const Case cases[] = {
      {milliseconds(-5), 720.0},     // before the write: at the stream's pace
      {milliseconds(-30), std::nullopt},  // nothing sounded yet
      {milliseconds(0), 960.0},
      {milliseconds(10), 1440.0},
      {milliseconds(20), 1920.0},
      {milliseconds(150), 1920.0},   // never past what was written
      {milliseconds(200), 1920.0},
      {milliseconds(201), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ref.clock(kT0 + milliseconds(20) + c.after), c.want) << c.after.count();
  }
  // A second of sound, then one more render: reading back stops at kStale before it.
  EchoRef longer;
  std::vector<int16_t> second(48000, 0);
  longer.played(second, 48000, kT0);
  longer.played(render, 960, kT0 + std::chrono::seconds(1));
  EXPECT_EQ(longer.clock(kT0 + milliseconds(900)), 48000.0 - 4800);
  EXPECT_EQ(longer.clock(kT0 + milliseconds(500)), 48000.0 - 9600);
}

TEST(EchoRef, ReadsOnlyWhatTheRingStillHolds) {
  EchoRef ref;
  std::vector<int16_t> block(EchoRef::kSize);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<int16_t>(i % 30000);
  ref.played(block, static_cast<int>(block.size()), kT0);
  std::vector<int16_t> tail = {-1, -2};
  ref.played(tail, 2, kT0);
  std::vector<int16_t> got(4, 9);
  ref.read(0, got);  // 0 and 1 were overwritten
  EXPECT_EQ(got, (std::vector<int16_t>{0, 0, 2, 3}));
  ref.read(EchoRef::kSize, got);
  EXPECT_EQ(got, (std::vector<int16_t>{-1, -2, 0, 0}));
}

}  // namespace
}  // namespace orvy::media
