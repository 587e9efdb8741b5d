/*
 * Works out share sizes without keeping any state: FitShareSize caps the height and then the
 * macroblock count, FitPicture shrinks that result into the box, and LowerLayerSize starts from a
 * picture's own size.
 */
#include "media/share/share_fit.h"

#include <algorithm>
#include <cmath>

namespace orvy::media {

namespace {

// H.264 level 5.2: 2,073,600 macroblocks a second, 36,864 in one frame.
constexpr double kBlocksPerSecond = 2'073'600;
constexpr double kBlocksPerFrame = 36'864;
constexpr double kSpare = 0.99;

int32_t EvenDown(double v) {
  auto i = static_cast<int64_t>(v);
  return static_cast<int32_t>(i - (i & 1));
}

}  // namespace

ShareSize FitShareSize(int32_t width, int32_t height, int32_t max_height, int32_t fps) {
  double w = width, h = height;
  if (max_height >= 1 && h > max_height) {
    w = max_height * w / h;
    h = max_height;
  }
  double limit = std::min(kBlocksPerSecond / std::max(fps, 1), kBlocksPerFrame);
  double blocks = std::ceil(w / 16) * std::ceil(h / 16);
  if (blocks > limit) {
    // The block count grows with the area, so each side takes the square root: 3840x2160 at 120
    // fps has 32,400 blocks against 17,280, giving k of about 0.723 and 2776x1560.
    double k = std::sqrt(limit / blocks) * kSpare;
    w *= k;
    h *= k;
  }
  return {EvenDown(w), EvenDown(h)};
}

ShareSize FitPicture(int32_t width, int32_t height, ShareSize box, int32_t max_height, int32_t fps) {
  ShareSize fit = FitShareSize(width, height, max_height, fps);
  if (fit.width <= box.width && fit.height <= box.height) return fit;
  // The side that binds takes the box's own (even) size; the other follows in proportion.
  if (int64_t{box.width} * fit.height <= int64_t{box.height} * fit.width) {
    // A 2000x1000 fit in a 1920x1080 box is bound by its width and becomes 1920x960.
    return {box.width, EvenDown(double(fit.height) * box.width / fit.width)};
  }
  return {EvenDown(double(fit.width) * box.height / fit.height), box.height};
}

ShareSize LowerLayerSize(int32_t width, int32_t height, int32_t wanted) {
  if (wanted < 1 || height < 16) return {};
  int32_t h = std::min(wanted, height);
  int32_t even_h = h - (h & 1);
  if (even_h < 16) return {};
  // The width follows h before it is made even: 361 wanted of 1920x1080 gives 642x360.
  auto w = static_cast<int32_t>(std::lround(double(width) * h / height));
  w -= w & 1;
  if (w < 16) return {};
  return {w, even_h};
}

}  // namespace orvy::media
