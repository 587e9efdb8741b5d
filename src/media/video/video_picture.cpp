/*
 * Lays out i420 pictures in one buffer and checks pictures and encoder settings before an encoder
 * uses them. The same size formula serves allocation and checking, and Planes follows the same
 * layout, so a change to one must be made to all. Checks report the first rule broken as an error.
 */
#include "media/video/video_picture.h"

namespace orvy::media {
namespace {

std::string Size(int w, int h) { return std::to_string(w) + "x" + std::to_string(h); }

// Odd sizes round up: stride 5 and height 3 need 15 bytes of Y and two chroma planes of 3 × 2, 27
// in all. The 64-bit casts come before the products, which could overflow an int.
uint64_t I420Bytes(int stride, int height) {
  return uint64_t(stride) * uint64_t(height) + 2 * uint64_t(ChromaStride(stride)) * uint64_t((height + 1) / 2);
}

}  // namespace

// The pointers borrow from p.pixels and last only as long as that buffer. With stride 5 and height
// 3, U starts at byte 15 and V at 21.
I420Planes Planes(const VideoPicture& p) {
  const uint8_t* y = p.pixels->data();
  const int cs = ChromaStride(p.stride);
  const uint8_t* u = y + size_t(p.stride) * size_t(p.height);
  return {y, u, u + size_t(cs) * size_t((p.height + 1) / 2), p.stride, cs};
}

VideoPicture NewI420(int width, int height) {
  VideoPicture p;
  p.format = PixelFormat::i420;
  p.width = width;
  p.height = height;
  p.stride = width;
  p.pixels = std::make_shared<std::vector<uint8_t>>(I420Bytes(width, height));
  return p;
}

// Casting const away is sound for NewI420's buffer, which was created non-const. Copies of the
// picture share it, so write before handing it on.
uint8_t* Writable(VideoPicture& p) { return const_cast<uint8_t*>(p.pixels->data()); }

Status CheckPicture(const VideoPicture& p) {
  int bytes_per_pixel = p.format == PixelFormat::bgra ? 4 : p.format == PixelFormat::yuy2 ? 2 : 1;
  // Must come first: the casts to unsigned below rely on positive sizes.
  if (p.width <= 0 || p.height <= 0) return Error("encoder: a picture of " + Size(p.width, p.height));
  if (static_cast<int64_t>(p.stride) < int64_t{p.width} * bytes_per_pixel) {
    return Error("encoder: a row of " + std::to_string(p.stride) + " bytes is short of a " + std::to_string(p.width) +
                 "-pixel picture");
  }
  // A packed picture's last row may end without padding: bgra of 100 × 10 with stride 512 needs
  // 512 × 9 + 400 = 5008 bytes. For i420 every row counts in full, as U starts after the last
  // whole Y row.
  uint64_t need = p.format == PixelFormat::i420
                      ? I420Bytes(p.stride, p.height)
                      : uint64_t(p.stride) * uint64_t(p.height - 1) + uint64_t(p.width) * bytes_per_pixel;
  if (!p.pixels || p.pixels->size() < need) {
    return Error("encoder: " + std::to_string(p.pixels ? p.pixels->size() : 0) + " bytes do not hold a " +
                 Size(p.width, p.height) + " picture");
  }
  return Ok();
}

Status CheckPicture(const VideoPicture& p, int width, int height) {
  ORVY_TRY(CheckPicture(p));
  if (p.width != width || p.height != height) {
    return Error("encoder: a " + Size(p.width, p.height) + " picture for a " + Size(width, height) + " encoder");
  }
  return Ok();
}

Status CheckSize(int width, int height) {
  if (width < 16 || height < 16) return Error("encoder: the size " + Size(width, height) + " is below 16x16");
  if (width % 2 || height % 2) return Error("encoder: the size " + Size(width, height) + " is not even");
  return Ok();
}

Status CheckBitrate(int64_t bps) {
  if (bps < 1000) return Error("encoder: a bitrate of " + std::to_string(bps) + " bit/s is below 1 kbit/s");
  return Ok();
}

Status CheckSettings(const EncoderSettings& s) {
  if (auto size = CheckSize(s.width, s.height); !size.ok()) return size;
  if (s.fps < 1) return Error("encoder: a frame rate of " + std::to_string(s.fps));
  return CheckBitrate(s.bitrate);
}

}  // namespace orvy::media
