// The sizes of a screen share: the top layer's within the H.264 level the encoders are
// made for, and the lower layers' from a wanted height. Pure arithmetic, in doubles where
// the sizes are scaled, so every platform rounds the same.
#pragma once

#include <cstdint>

namespace orvy::media {

struct ShareSize {
  int32_t width = 0;
  int32_t height = 0;
  bool operator==(const ShareSize&) const = default;
};

// The top layer for a source of w × h: no higher than max_height (when at least 1), and
// within level 5.2's macroblocks per frame and per second at fps, with 1 % to spare; even
// sides, rounded down.
ShareSize FitShareSize(int32_t width, int32_t height, int32_t max_height, int32_t fps);

// The size a captured picture is encoded at on the top layer: its own fit, and then no
// larger than the box the share was fitted to (a window grown past it is scaled into it,
// keeping its shape). Even sides.
ShareSize FitPicture(int32_t width, int32_t height, ShareSize box, int32_t max_height, int32_t fps);

// A lower layer wanted `wanted` high from a picture of w × h: never higher than the picture,
// the width in proportion, both even; 0 × 0 when either side would fall below 16.
ShareSize LowerLayerSize(int32_t width, int32_t height, int32_t wanted);

}  // namespace orvy::media
