// The pointer drawn into a grabbed picture: the X server leaves it out of every image.
#pragma once

#include <cstdint>

namespace orvy::platform {

// Blends a cursor image (premultiplied A R G B in 32-bit words, as XFixes gives it) of
// cw × ch onto a B G R X picture of width × height with its top left corner at (x, y);
// whatever falls outside the picture is left out.
void BlendCursor(uint8_t* bgrx, int32_t width, int32_t height, int32_t stride, const uint32_t* argb, int32_t cw,
                 int32_t ch, int32_t x, int32_t y);

}  // namespace orvy::platform
