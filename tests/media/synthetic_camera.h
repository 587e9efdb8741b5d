// The synthetic camera's pictures: a moving pattern with a picture counter, as YUYV or
// MJPEG of any size. camera_native.h plays them through the real camera path; the camera
// benchmark encodes them.
#pragma once

#include <turbojpeg.h>

#include <cstdint>
#include <vector>

namespace orvy::media::testing {

// Bars that move 8 pixels a picture, and the picture's number in binary as light blocks
// along the top.
inline std::vector<uint8_t> SyntheticYUYV(int w, int h, int n) {
  std::vector<uint8_t> p(size_t(w) * h * 2);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; x += 2) {
      uint8_t* px = &p[(size_t(y) * w + x) * 2];
      int bar = ((x + 8 * n) / 64) % 8;
      bool bit = y < 32 && x / 32 < 16 && ((n >> (x / 32)) & 1);
      uint8_t luma = bit ? 235 : uint8_t(16 + bar * 28);
      px[0] = luma;
      px[1] = uint8_t(64 + bar * 16);
      px[2] = luma;
      px[3] = uint8_t(192 - bar * 16);
    }
  }
  return p;
}

inline std::vector<uint8_t> SyntheticMJPEG(int w, int h, int n) {
  std::vector<uint8_t> rgb(size_t(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* px = &rgb[(size_t(y) * w + x) * 3];
      px[0] = uint8_t((x + 8 * n) & 255);
      px[1] = uint8_t(y & 255);
      px[2] = uint8_t(n * 10);
    }
  }
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  tjCompress2(tj, rgb.data(), w, w * 3, h, TJPF_RGB, &out, &size, TJSAMP_422, 80, 0);
  std::vector<uint8_t> jpeg(out, out + size);
  tjFree(out);
  tjDestroy(tj);
  return jpeg;
}

}  // namespace orvy::media::testing
