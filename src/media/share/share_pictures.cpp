/*
 * Turns grabbed pixels into limited-range i420, resizes such pictures and compresses them to JPEG.
 * ToI420 and ScaleI420 write into a new picture and report a libyuv failure as an Error.
 * JpegOfI420 shrinks first through ScaleI420, then stretches the levels of the smaller picture and
 * compresses its planes; a failure on the way gives an empty string. Apart from two lookup tables
 * built on first use, nothing is kept between calls.
 */
#include "media/share/share_pictures.h"

#include <libyuv/convert.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/scale.h>
#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace orvy::media {

namespace {

std::string Size(ShareSize s) { return std::to_string(s.width) + "x" + std::to_string(s.height); }

// A JPEG's YCbCr spans 0..255; our pictures are limited range (luma 16..235, chroma
// 16..240 about 128) in the same BT.601 matrix, so stretching each plane is the whole
// conversion. Written as they are, black would decode as 16 and white as 235.
using Levels = std::array<uint8_t, 256>;

// The clamp catches codes outside the nominal range, such as luma 0 at about -19, and also chroma
// 240, which comes to 255.5, rounds to 256 and would wrap to 0 in a byte.
Levels Stretch(double low, double span, double centre) {
  Levels out{};
  for (int v = 0; v < 256; ++v) {
    double full = (v - low) * 255.0 / span + centre;
    out[static_cast<size_t>(v)] = static_cast<uint8_t>(std::clamp(std::lround(full), 0L, 255L));
  }
  return out;
}

const Levels& LumaLevels() {
  static const Levels levels = Stretch(16, 219, 0);
  return levels;
}

const Levels& ChromaLevels() {
  static const Levels levels = Stretch(128, 224, 128);
  return levels;
}

void StretchPlane(const uint8_t* from, int from_stride, uint8_t* to, int to_stride, int width, int height,
                  const Levels& levels) {
  for (int y = 0; y < height; ++y) {
    const uint8_t* s = from + static_cast<size_t>(y) * static_cast<size_t>(from_stride);
    uint8_t* d = to + static_cast<size_t>(y) * static_cast<size_t>(to_stride);
    for (int x = 0; x < width; ++x) d[x] = levels[s[x]];
  }
}

// The picture's planes in full range, in a picture of their own.
VideoPicture FullRange(const VideoPicture& picture) {
  VideoPicture out = NewI420(picture.width, picture.height);
  I420Planes s = Planes(picture), d = Planes(out);
  // Chroma counts round up because a picture scaled for a JPEG may have odd sides: 5 columns need
  // 3 chroma samples.
  const int cw = (picture.width + 1) / 2, ch = (picture.height + 1) / 2;
  StretchPlane(s.y, s.y_stride, const_cast<uint8_t*>(d.y), d.y_stride, picture.width, picture.height, LumaLevels());
  StretchPlane(s.u, s.uv_stride, const_cast<uint8_t*>(d.u), d.uv_stride, cw, ch, ChromaLevels());
  StretchPlane(s.v, s.uv_stride, const_cast<uint8_t*>(d.v), d.uv_stride, cw, ch, ChromaLevels());
  return out;
}

}  // namespace

Result<VideoPicture> ToI420(const uint8_t* bgrx, int32_t width, int32_t height, int32_t stride) {
  // A 1367-wide grab becomes 1366 wide, while the stride still steps over the full source row, so
  // dropping the column does not skew the rows below.
  ShareSize even{width - (width & 1), height - (height & 1)};
  if (even.width < 2 || even.height < 2 || stride < width * 4) {
    return Error("share: no picture from a " + Size({width, height}) + " grab");
  }
  VideoPicture out = NewI420(even.width, even.height);
  I420Planes p = Planes(out);
  // libyuv's ARGB names a little-endian word, so its bytes lie in memory as B, G, R, A, which
  // matches BGRX.
  if (libyuv::ARGBToI420(bgrx, stride, const_cast<uint8_t*>(p.y), p.y_stride, const_cast<uint8_t*>(p.u),
                         p.uv_stride, const_cast<uint8_t*>(p.v), p.uv_stride, out.width, out.height) != 0) {
    return Error("share: the picture could not be converted");
  }
  return out;
}

Result<VideoPicture> ScaleI420(const VideoPicture& from, ShareSize to) {
  VideoPicture out = NewI420(to.width, to.height);
  I420Planes s = Planes(from), d = Planes(out);
  if (libyuv::I420Scale(s.y, s.y_stride, s.u, s.uv_stride, s.v, s.uv_stride, from.width, from.height,
                        const_cast<uint8_t*>(d.y), d.y_stride, const_cast<uint8_t*>(d.u), d.uv_stride,
                        const_cast<uint8_t*>(d.v), d.uv_stride, to.width, to.height, libyuv::kFilterBox) != 0) {
    return Error("share: the picture could not be scaled to " + Size(to));
  }
  // Time and freshness belong to the source picture, so scaling carries them over.
  out.at = from.at;
  out.fresh = from.fresh;
  return out;
}

std::string JpegOfI420(const VideoPicture& picture, int32_t max_width, int quality) {
  int32_t w = picture.width, h = picture.height;
  if (max_width >= 1 && w > max_width) {
    // Multiplied in 64 bits before the division, which truncates: 1366x768 at a max_width of 640
    // gives 359 rows.
    h = static_cast<int32_t>(int64_t{h} * max_width / w);
    w = max_width;
  }
  if (h < 2) return "";
  VideoPicture small = picture;
  if (w != picture.width || h != picture.height) {
    auto scaled = ScaleI420(picture, {w, h});
    if (!scaled.ok()) return "";
    small = std::move(*scaled);
  }
  const VideoPicture full = FullRange(small);
  I420Planes p = Planes(full);
  const unsigned char* planes[3] = {p.y, p.u, p.v};
  int strides[3] = {p.y_stride, p.uv_stride, p.uv_stride};
  tjhandle tj = tjInitCompress();
  if (tj == nullptr) return "";
  // Null with size 0 lets TurboJPEG allocate the buffer, which is why it goes back through tjFree.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  std::string jpeg;
  if (tjCompressFromYUVPlanes(tj, planes, w, strides, h, TJSAMP_420, &out, &size, quality, 0) == 0) {
    jpeg.assign(reinterpret_cast<const char*>(out), size);
  }
  tjFree(out);
  tjDestroy(tj);
  return jpeg;
}

}  // namespace orvy::media
