#include "media/share/share_pictures.h"

#include <libyuv/convert.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/scale.h>
#include <turbojpeg.h>

namespace orvy::media {

namespace {

std::string Size(ShareSize s) { return std::to_string(s.width) + "x" + std::to_string(s.height); }

}  // namespace

Result<VideoPicture> ToI420(const uint8_t* bgrx, int32_t width, int32_t height, int32_t stride) {
  ShareSize even{width - (width & 1), height - (height & 1)};
  if (even.width < 2 || even.height < 2 || stride < width * 4) {
    return Error("share: no picture from a " + Size({width, height}) + " grab");
  }
  VideoPicture out = NewI420(even.width, even.height);
  I420Planes p = Planes(out);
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
  out.at = from.at;
  out.fresh = from.fresh;
  return out;
}

std::string JpegOfI420(const VideoPicture& picture, int32_t max_width, int quality) {
  int32_t w = picture.width, h = picture.height;
  if (max_width >= 1 && w > max_width) {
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
  I420Planes p = Planes(small);
  const unsigned char* planes[3] = {p.y, p.u, p.v};
  int strides[3] = {p.y_stride, p.uv_stride, p.uv_stride};
  tjhandle tj = tjInitCompress();
  if (tj == nullptr) return "";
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
