/*
 * Clips the cursor's rectangle to the picture once, then blends the pixels left over it in place.
 */
#include "platform/capture/cursor_blend.h"

#include <algorithm>

namespace orvy::platform {

void BlendCursor(uint8_t* bgrx, int32_t width, int32_t height, int32_t stride, const uint32_t* argb, int32_t cw,
                 int32_t ch, int32_t x, int32_t y) {
  // The bounds are in cursor coordinates: at x = -3 drawing starts at column 3. A cursor wholly
  // outside gives an empty range.
  const int32_t top = std::max(0, -y);
  const int32_t bottom = std::min(ch, height - y);
  const int32_t left = std::max(0, -x);
  const int32_t right = std::min(cw, width - x);
  for (int32_t r = top; r < bottom; ++r) {
    uint8_t* row = bgrx + static_cast<int64_t>(y + r) * stride;
    for (int32_t c = left; c < right; ++c) {
      const uint32_t p = argb[static_cast<int64_t>(r) * cw + c];
      const uint32_t a = p >> 24;
      // A pixel with zero alpha but some colour is still added.
      if (a == 0 && (p & 0xFFFFFF) == 0) continue;
      uint8_t* d = row + static_cast<int64_t>(x + c) * 4;
      // Alpha 128 keeps 127 parts: a picture byte of 200 gives (200 * 127 + 127) / 255 = 100.
      const uint32_t keep = 255 - a;
      // Premultiplied: the cursor's colour plus what shows through, rounded.
      d[0] = static_cast<uint8_t>(std::min<uint32_t>(255, (p & 0xFF) + (d[0] * keep + 127) / 255));
      d[1] = static_cast<uint8_t>(std::min<uint32_t>(255, ((p >> 8) & 0xFF) + (d[1] * keep + 127) / 255));
      d[2] = static_cast<uint8_t>(std::min<uint32_t>(255, ((p >> 16) & 0xFF) + (d[2] * keep + 127) / 255));
    }
  }
}

}  // namespace orvy::platform
