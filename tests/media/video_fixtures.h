// Pictures and streams for the video tests: a moving pattern and scrolling "text" drawn
// in BGRA, a temporary folder, and ffprobe/ffmpeg run on what the encoder wrote.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fake_service/run_tool.h"
#include "media/video/video_picture.h"

namespace orvy::media::testing {

namespace fs = std::filesystem;

inline const TimePoint kVideoT0 = TimePoint{} + std::chrono::hours(2);

inline TimePoint FrameTime(int i, int fps) { return kVideoT0 + std::chrono::microseconds(int64_t{i} * 1'000'000 / fps); }

// One BGRA pixel as one store: the thread-sanitised tests draw thousands of pictures, and
// there every store is checked.
inline void Put(uint8_t* row, int x, uint8_t r, uint8_t g, uint8_t b) {
  const uint32_t bgra = uint32_t{b} | uint32_t{g} << 8 | uint32_t{r} << 16 | uint32_t{255} << 24;
  std::memcpy(row + size_t(x) * 4, &bgra, 4);  // little-endian: b, g, r, a in memory
}

// Pixels for a new picture of `bytes`: the last picture's when it is given and nothing else
// holds them (a test that draws hundreds of pictures, each near a megabyte, spends most of
// its time under the thread sanitiser on fresh pages), else new ones.
inline std::shared_ptr<std::vector<uint8_t>> PixelsFor(VideoPicture* last, size_t bytes) {
  if (last && last->pixels && last->pixels.use_count() == 1 && last->pixels->size() == bytes) {
    auto px = std::const_pointer_cast<std::vector<uint8_t>>(std::move(last->pixels));
    last->pixels = nullptr;
    return px;
  }
  return std::make_shared<std::vector<uint8_t>>(bytes);
}

// A gradient that drifts, with two squares moving across it: the kind of motion a
// video or an animation brings. Drawn over every pixel of `last`'s (see PixelsFor).
inline VideoPicture MovingPatternOver(VideoPicture* last, int w, int h, int i, int fps = 30) {
  int stride = w * 4;
  auto px = PixelsFor(last, size_t(stride) * h);
  uint8_t* const base = px->data();
  for (int y = 0; y < h; ++y) {
    uint8_t* row = base + size_t(y) * stride;
    for (int x = 0; x < w; ++x) {
      uint8_t r = uint8_t((x + 3 * i) * 255 / (w + 1));
      uint8_t g = uint8_t((y * 2 + i) % 256);
      uint8_t b = uint8_t(((x ^ y) + 5 * i) & 0xff);
      Put(row, x, r, g, b);
    }
  }
  int s = std::max(8, h / 6);
  for (int k = 0; k < 2; ++k) {
    int x0 = (i * (4 + 3 * k) + k * w / 2) % std::max(1, w - s);
    int y0 = (i * (2 + k) + k * h / 3) % std::max(1, h - s);
    for (int y = y0; y < y0 + s; ++y)
      for (int x = x0; x < x0 + s; ++x) Put(base + size_t(y) * stride, x, k ? 250 : 20, 240, k ? 30 : 200);
  }
  return {PixelFormat::bgra, w, h, stride, px, FrameTime(i, fps), true};
}

inline VideoPicture MovingPattern(int w, int h, int i, int fps = 30) { return MovingPatternOver(nullptr, w, h, i, fps); }

// Dark glyph-like blocks on white lines scrolling up two pixels a picture: a page of text
// being read. Drawn over every pixel of `last`'s (see PixelsFor).
inline VideoPicture ScrollingTextOver(VideoPicture* last, int w, int h, int i, int fps = 30) {
  int stride = w * 4;
  auto px = PixelsFor(last, size_t(stride) * h);
  const int line = 14, glyph = 7;
  uint8_t* const base = px->data();
  for (int y = 0; y < h; ++y) {
    uint8_t* pixels = base + size_t(y) * stride;
    int page_y = y + 2 * i;
    int row = page_y / line, in_row = page_y % line;
    for (int x = 0; x < w; ++x) {
      int col = x / glyph, gx = x % glyph;
      // Each glyph cell: a 5 × 9 pattern picked by a hash of its row and column.
      uint32_t hash = uint32_t(row * 7919 + col * 104729) * 2654435761u;
      bool space = (hash >> 28) < 3 || col % 11 == 10;
      bool ink = !space && in_row >= 2 && in_row < 11 && gx >= 1 && gx < 6 &&
                 ((hash >> ((in_row - 2) * 3 + gx - 1)) & 1);
      uint8_t v = ink ? 20 : 250;
      Put(pixels, x, v, v, v);
    }
  }
  return {PixelFormat::bgra, w, h, stride, px, FrameTime(i, fps), true};
}

inline VideoPicture ScrollingText(int w, int h, int i, int fps = 30) { return ScrollingTextOver(nullptr, w, h, i, fps); }

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/orvy-video-XXXXXX";
    if (mkdtemp(tmpl)) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

inline void WriteFile(const fs::path& p, const std::vector<uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

using fake::RunTool;

}  // namespace orvy::media::testing
