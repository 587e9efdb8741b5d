// What goes into a video encoder and what comes out of it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "media/base/clock.h"

namespace orvy::media {

enum class PixelFormat {
  bgra,  // 4 bytes a pixel, B G R A in memory (screen capture)
  yuy2,  // 2 bytes a pixel, Y0 U Y1 V (cameras)
  i420,  // planes Y, U, V one after another (the screen share, converted once per capture)
};

// A captured picture. The pixels are shared, so a still picture handed over again as a
// repeat is not copied.
struct VideoPicture {
  PixelFormat format = PixelFormat::bgra;
  int width = 0;
  int height = 0;
  int stride = 0;  // bytes per row
  std::shared_ptr<const std::vector<uint8_t>> pixels;
  TimePoint at;       // capture time
  bool fresh = true;  // false: the last picture given again
};

// An i420 picture's planes: `stride` is the Y plane's; U and V are half as wide and high
// (rounded up), with rows of ChromaStride(stride).
inline int ChromaStride(int stride) { return (stride + 1) / 2; }
struct I420Planes {
  const uint8_t* y;
  const uint8_t* u;
  const uint8_t* v;
  int y_stride;
  int uv_stride;
};
// Of a picture that CheckPicture passes.
I420Planes Planes(const VideoPicture& picture);
// A new i420 picture of w × h with tight rows; its planes are written through `Writable`.
VideoPicture NewI420(int width, int height);
uint8_t* Writable(VideoPicture& picture);

// The picture is whole: rows of its stride within the pixels.
Status CheckPicture(const VideoPicture& picture);
// The picture is whole and of the encoder's size.
Status CheckPicture(const VideoPicture& picture, int width, int height);

// One encoded picture as an Annex B access unit.
struct EncodedUnit {
  std::vector<uint8_t> bytes;
  bool key = false;  // an IDR picture with its parameter sets
  bool fresh = true;
  TimePoint at;      // the picture's capture time (1 µs later when it was not after the last)
};

enum class EncoderUse {
  share,   // Constrained High, low-latency rate control when it can be had
  camera,  // Main
};

struct EncoderSettings {
  EncoderUse use = EncoderUse::share;
  int width = 0;
  int height = 0;
  int fps = 30;
  int64_t bitrate = 0;  // bits per second
};

inline constexpr int64_t kCameraBitrate = 1'500'000;

// An even size of at least 16 × 16, a frame rate of at least 1 and a bitrate of at least
// 1 kbit/s.
Status CheckSettings(const EncoderSettings& settings);
Status CheckSize(int width, int height);
Status CheckBitrate(int64_t bits_per_second);

}  // namespace orvy::media
