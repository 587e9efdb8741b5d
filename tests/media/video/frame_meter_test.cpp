/*
 * Feeds a FrameMeter frames at chosen times and checks what Measured reads back. Bit rate and
 * fresh-frame rate come from a window of the last second, while the frame, key-frame and byte
 * counts run on from the meter's first frame. The picture size is set apart from the frames and
 * can be read with none added.
 */
#include "media/video/frame_meter.h"

#include <gtest/gtest.h>

#include "media/fake_clock.h"

namespace orvy::media {
namespace {

using testing::Ms;

const TimePoint kT0 = TimePoint{} + std::chrono::hours(1);

// One Add call, timed in milliseconds after kT0; a case lists them oldest first.
struct Frame {
  int at_ms;
  int64_t size;
  bool fresh;
  bool key;
};

TEST(FrameMeter, WindowAndTotals) {
  struct Case {
    const char* name;
    std::vector<Frame> frames;
    int now_ms;
    int64_t bps;
    int fresh_fps;
    int64_t frames_total, keys, bytes;
  };
  const Case cases[] = {
      {"empty", {}, 0, 0, 0, 0, 0, 0},
      {"one frame", {{0, 1000, true, true}}, 0, 8000, 1, 1, 1, 1000},
      {"repeats are frames, not fresh", {{0, 10, true, false}, {30, 10, false, false}, {60, 10, false, false}},
       60, 240, 1, 3, 0, 30},
      {"a sample exactly 1 s old stays", {{0, 100, true, false}, {1000, 100, true, false}}, 1000, 1600, 2, 2, 0, 200},
      {"older ones leave the window, not the totals",
       {{0, 100, true, true}, {500, 100, true, false}, {1001, 100, true, false}}, 1001, 1600, 2, 3, 1, 300},
      {"measuring later trims", {{0, 100, true, false}, {400, 50, false, false}}, 1300, 400, 0, 2, 0, 150},
      {"all gone after a quiet second", {{0, 100, true, true}}, 5000, 0, 0, 1, 1, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameMeter m;
    for (const Frame& f : c.frames) m.Add(kT0 + Ms(f.at_ms), f.size, f.fresh, f.key);
    // The window ends at the reading time, not at the last frame: read at 1300 ms, a frame at 0 is
    // out and 50 bytes at 400 ms give 50 * 8 = 400 bit/s.
    MeterReading r = m.Measured(kT0 + Ms(c.now_ms));
    EXPECT_EQ(r.bits_per_second, c.bps);
    EXPECT_EQ(r.fresh_fps, c.fresh_fps);
    EXPECT_EQ(r.frames, c.frames_total);
    EXPECT_EQ(r.key_frames, c.keys);
    EXPECT_EQ(r.bytes, c.bytes);
  }
}

TEST(FrameMeter, SizeIsKeptUntilForgotten) {
  FrameMeter m;
  m.SetSize(1280, 720);
  m.SetSize(0, 0);  // a unit without a parameter set says nothing of the size
  MeterReading r = m.Measured(kT0);
  EXPECT_EQ(r.width, 1280);
  EXPECT_EQ(r.height, 720);
  m.ForgetSize();
  r = m.Measured(kT0);
  EXPECT_EQ(r.width, 0);
  EXPECT_EQ(r.height, 0);
}

TEST(FrameMeter, ThirtyFreshFramesASecondReadAsThirty) {
  FrameMeter m;
  // Integer division puts frame 89 at 2966 ms and frame 59 at 1966 ms, exactly one second older,
  // so 59 to 89 all count.
  for (int i = 0; i < 90; ++i) m.Add(kT0 + Ms(i * 1000 / 30), 1250, true, i == 0);
  MeterReading r = m.Measured(kT0 + Ms(89 * 1000 / 30));
  EXPECT_EQ(r.fresh_fps, 31);  // both ends of the closed second
  EXPECT_EQ(r.bits_per_second, 31 * 1250 * 8);
  EXPECT_EQ(r.frames, 90);
  EXPECT_EQ(r.key_frames, 1);
}

}  // namespace
}  // namespace orvy::media
