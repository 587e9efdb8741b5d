#include "platform/capture/cursor_blend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace orvy::platform {
namespace {

// One grey 4 × 2 picture with a 2 × 2 cursor drawn in at a place; the pixels it changed.
struct Case {
  const char* name;
  int32_t x, y;
  uint32_t colour;  // premultiplied A R G B
  std::vector<int> changed;  // pixel indexes, row by row
  uint8_t b, g, r;           // what a changed pixel becomes
};

TEST(CursorBlend, PremultipliedOverThePictureAndCutAtItsEdges) {
  const Case cases[] = {
      {"opaque inside", 1, 0, 0xFF102030, {1, 2, 5, 6}, 0x30, 0x20, 0x10},
      {"half see-through", 0, 0, 0x80000080, {0, 1, 4, 5}, 0x80 + 50, 50, 50},  // 100 × 127/255 rounds to 50
      {"cut on the left and top", -1, -1, 0xFFFFFFFF, {0}, 0xFF, 0xFF, 0xFF},
      {"cut on the right and bottom", 3, 1, 0xFFFFFFFF, {7}, 0xFF, 0xFF, 0xFF},
      {"wholly outside", 4, 0, 0xFFFFFFFF, {}, 0, 0, 0},
      {"clear pixels leave it be", 0, 0, 0x00000000, {}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const int32_t w = 4, h = 2, stride = 20;  // rows padded beyond the pixels
    std::vector<uint8_t> picture(stride * h, 100);
    const std::vector<uint32_t> cursor(4, c.colour);
    BlendCursor(picture.data(), w, h, stride, cursor.data(), 2, 2, c.x, c.y);
    for (int i = 0; i < w * h; ++i) {
      const uint8_t* p = &picture[(i / w) * stride + (i % w) * 4];
      const bool changed = std::find(c.changed.begin(), c.changed.end(), i) != c.changed.end();
      EXPECT_EQ(p[0], changed ? c.b : 100) << c.name << " pixel " << i;
      EXPECT_EQ(p[1], changed ? c.g : 100) << c.name << " pixel " << i;
      EXPECT_EQ(p[2], changed ? c.r : 100) << c.name << " pixel " << i;
      EXPECT_EQ(p[3], 100) << c.name << " pixel " << i;
    }
    for (int r = 0; r < h; ++r) {
      for (int b = w * 4; b < stride; ++b) EXPECT_EQ(picture[r * stride + b], 100) << c.name << " padding";
    }
  }
}

}  // namespace
}  // namespace orvy::platform
