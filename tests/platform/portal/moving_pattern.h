// The portal tests' known moving picture: soft colour waves that move by frame number, and
// the frame number written into the top band as 12 black or white blocks, large enough to
// be read back from the smallest share layer. Both the producer and the checks draw it.
#pragma once

#include <cmath>
#include <cstdint>

namespace orvy::testing {

inline constexpr int kStampBits = 12;

inline int StampBand(int height) { return height / 6; }

// B G R X (or R G B X with `rgb`), `stride` bytes a row.
inline void DrawPattern(uint8_t* px, int width, int height, int stride, uint32_t frame, bool rgb) {
  const int band = StampBand(height);
  const double t = frame / 45.0;
  for (int y = 0; y < height; ++y) {
    uint8_t* row = px + size_t(y) * stride;
    for (int x = 0; x < width; ++x) {
      uint8_t b, g, r;
      if (y < band) {
        const int bit = x * kStampBits / width;
        const uint8_t v = (frame >> (kStampBits - 1 - bit)) & 1 ? 235 : 20;
        b = g = r = v;
      } else {
        const double u = double(x) / width, v = double(y) / height;
        b = uint8_t(128 + 90 * std::sin(6.2832 * (u + t)));
        g = uint8_t(128 + 90 * std::sin(6.2832 * (v - t)));
        r = uint8_t(128 + 90 * std::sin(6.2832 * (u + v + 0.5 * t)));
      }
      uint8_t* p = row + x * 4;
      p[0] = rgb ? r : b;
      p[1] = g;
      p[2] = rgb ? b : r;
      p[3] = 255;
    }
  }
}

// The rectangle of a canvas that a cropping producer (pw_pattern's "crop") draws the pattern
// into at each frame, a second each at 30 a second: a quarter of the canvas, the same
// moved, half the canvas's height, and no region (width 0: the whole canvas).
struct CropRect {
  int x = 0, y = 0, width = 0, height = 0;
};
inline constexpr int kCropFrames = 30;
inline CropRect CropAt(uint32_t frame, int width, int height) {
  // Even sides and places, as a desktop's windows have them in the tests.
  auto even = [](int v) { return v & ~1; };
  switch ((frame / kCropFrames) % 4) {
    case 0: return {even(width / 16), even(height / 16), even(width / 2), even(height / 2)};
    case 1: return {even(width * 7 / 16), even(height * 7 / 16), even(width / 2), even(height / 2)};
    case 2: return {even(width / 8), even(height / 8), even(width * 3 / 4), even(height * 2 / 3)};
    default: return {};
  }
}

// The frame number from a luma plane of the picture at any size; -1 when a block is unclear.
inline int ReadStamp(const uint8_t* luma, int width, int height, int stride) {
  const int band = StampBand(height);
  int frame = 0;
  for (int bit = 0; bit < kStampBits; ++bit) {
    const int x0 = bit * width / kStampBits, x1 = (bit + 1) * width / kStampBits;
    const int mx = (x1 - x0) / 4, my = band / 4;
    long sum = 0, n = 0;
    for (int y = my; y < band - my; ++y) {
      for (int x = x0 + mx; x < x1 - mx; ++x) {
        sum += luma[size_t(y) * stride + x];
        ++n;
      }
    }
    if (n == 0) return -1;
    const long mean = sum / n;
    if (mean > 90 && mean < 165) return -1;
    frame = frame << 1 | (mean >= 165 ? 1 : 0);
  }
  return frame;
}

}  // namespace orvy::testing
