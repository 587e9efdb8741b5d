#include "media/share/share_fit.h"

#include <gtest/gtest.h>

namespace orvy::media {
namespace {

TEST(ShareFit, TopLayerStaysWithinTheLevel) {
  struct Case {
    int32_t w, h, max_height, fps;
    ShareSize want;
  };
  const Case cases[] = {
      // 240 × 135 = 32,400 blocks fit under 2,073,600 / 60 = 34,560.
      {3840, 2160, 0, 60, {3840, 2160}},
      // 17,280 a frame at 120: both sides × sqrt(17,280 / 32,400) × 0.99.
      {3840, 2160, 0, 120, {2776, 1560}},
      // 57,600 blocks over the 36,864 of one frame.
      {5120, 2880, 0, 30, {4054, 2280}},
      {2560, 1600, 720, 30, {1152, 720}},
      // Not higher than the source; odd sides rounded down to even.
      {1920, 1080, 2160, 30, {1920, 1080}},
      {1001, 701, 0, 30, {1000, 700}},
      // A frame rate below 1 counts as 1.
      {1920, 1080, 0, 0, {1920, 1080}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " max " + std::to_string(c.max_height) + " @" +
                 std::to_string(c.fps));
    EXPECT_EQ(FitShareSize(c.w, c.h, c.max_height, c.fps), c.want);
  }
}

TEST(ShareFit, PicturesShrinkIntoTheBoxKeepingTheirShape) {
  struct Case {
    const char* name;
    int32_t w, h;
    ShareSize box;
    int32_t max_height, fps;
    ShareSize want;
  };
  const Case cases[] = {
      {"the source itself takes the box exactly", 3840, 2160, {2776, 1560}, 0, 120, {2776, 1560}},
      {"a window grown wider is bound by the box's width", 1600, 600, {800, 600}, 0, 30, {800, 300}},
      {"a window grown taller is bound by the box's height", 800, 1200, {800, 600}, 0, 30, {400, 600}},
      {"a smaller window keeps its size", 640, 480, {800, 600}, 0, 30, {640, 480}},
      {"the height limit holds for a resized window", 1000, 1000, {1920, 720}, 720, 30, {720, 720}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FitPicture(c.w, c.h, c.box, c.max_height, c.fps), c.want);
  }
}

TEST(ShareFit, LowerLayerSizes) {
  struct Case {
    int32_t w, h, wanted;
    ShareSize want;
  };
  const Case cases[] = {
      {1920, 1080, 360, {640, 360}},
      {1920, 1080, 540, {960, 540}},
      {1920, 1080, 2000, {1920, 1080}},  // never above the capture
      // The width follows the wanted height before it is made even.
      {1920, 1080, 361, {642, 360}},
      {1920, 1080, 17, {30, 16}},
      {1920, 1080, 15, {}},
      {1920, 1080, 0, {}},
      {100, 1080, 100, {}},  // a width below 16
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.wanted) + " of " + std::to_string(c.w) + "x" + std::to_string(c.h));
    EXPECT_EQ(LowerLayerSize(c.w, c.h, c.wanted), c.want);
  }
}

}  // namespace
}  // namespace orvy::media
