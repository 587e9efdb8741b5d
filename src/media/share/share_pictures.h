// The pixel work of a screen share, all by libyuv: a grabbed BGRX picture to the i420 the
// encoders take (converted once; scaled, box-filtered, only when it must shrink), a lower
// layer's picture scaled from a bigger i420 one, and a JPEG of an i420 picture.
//
// The conversion is BT.601 limited range, which is what the encoder's stream says.
#pragma once

#include <cstdint>
#include <string>

#include "media/share/share_fit.h"
#include "media/video/video_picture.h"

namespace orvy::media {

// BGRX rows of `stride` bytes, width × height, to an i420 picture of the even size within
// it (an odd last column or row is left out). The time and freshness are the caller's.
Result<VideoPicture> ToI420(const uint8_t* bgrx, int32_t width, int32_t height, int32_t stride);

// An i420 picture scaled (box filter) to `to`.
Result<VideoPicture> ScaleI420(const VideoPicture& from, ShareSize to);

// A JPEG (quality `quality`) of an i420 picture, scaled to max_width when it is wider, in
// the full range a JPEG's decoders expect; empty when the picture would be under 2 rows
// high or the encoder fails.
std::string JpegOfI420(const VideoPicture& picture, int32_t max_width, int quality);

}  // namespace orvy::media
