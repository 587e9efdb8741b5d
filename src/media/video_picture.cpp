/*
 * Refuses pictures and encoder settings that cannot be used, with the offending numbers in the
 * error text. Each check stops at its first failure and changes nothing. The check against an
 * encoder's size runs the plain picture check first.
 */
#include "media/video_picture.h"

namespace orvy::media {
namespace {

std::string Size(int w, int h) { return std::to_string(w) + "x" + std::to_string(h); }

}  // namespace

Status CheckPicture(const VideoPicture& p) {
  int bytes_per_pixel = p.format == PixelFormat::bgra ? 4 : 2;
  if (p.width <= 0 || p.height <= 0) return Error("encoder: a picture of " + Size(p.width, p.height));
  // Compared in 64 bits, so a huge width times 4 cannot overflow. It also refuses a negative
  // stride, which the unsigned casts below would turn into a huge number.
  if (static_cast<int64_t>(p.stride) < int64_t{p.width} * bytes_per_pixel) {
    return Error("encoder: a row of " + std::to_string(p.stride) + " bytes is short of a " + std::to_string(p.width) +
                 "-pixel picture");
  }
  // The last row needs no padding: 4x2 at 4 bytes a pixel with a stride of 20 needs 20 + 16 = 36
  // bytes, not 40.
  uint64_t need = uint64_t(p.stride) * uint64_t(p.height - 1) + uint64_t(p.width) * bytes_per_pixel;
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
