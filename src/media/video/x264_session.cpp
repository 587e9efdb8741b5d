#include "media/video/x264_session.h"

#include <libyuv/convert.h>
#include <libyuv/convert_from_argb.h>

#include <algorithm>
#include <cstring>
#include <span>

extern "C" {
#include <x264.h>
}

#include "internal/h264/access_unit.h"

namespace orvy::media {

struct X264Session::Handle {
  x264_t* encoder = nullptr;
  x264_picture_t in{};
  bool allocated = false;

  ~Handle() {
    if (allocated) x264_picture_clean(&in);
    if (encoder) x264_encoder_close(encoder);
  }
};

namespace {

constexpr float kQualityFloor = 16;

// The rate control. x264 cannot move an ABR target once open, but it can move a VBV, so
// the rate is the VBV's: a constant quality fine enough that the VBV, not the quality,
// sets the size of every picture that changes much, capped at the target. The
// low-latency form's buffer holds one second at the target; the other's 1.5 s, so it may
// spend 1.5× the target in a second as long as the average holds.
void ApplyRate(x264_param_t& p, int64_t bps, bool capped_at_target) {
  int kbps = static_cast<int>(std::clamp<int64_t>(bps / 1000, 1, 2'000'000));
  p.rc.i_rc_method = X264_RC_CRF;
  p.rc.f_rf_constant = kQualityFloor;
  p.rc.i_vbv_max_bitrate = kbps;
  p.rc.i_vbv_buffer_size = capped_at_target ? kbps : kbps * 3 / 2;
}

// zero_latency: no lookahead and no frame threads, so each picture comes out of its own
// encode call (the camera's real-time encoding too).
x264_t* OpenForm(const EncoderSettings& s, bool zero_latency, bool capped_at_target, const char* profile) {
  x264_param_t p;
  if (x264_param_default_preset(&p, "superfast", zero_latency ? "zerolatency" : nullptr) < 0) return nullptr;
  p.i_log_level = X264_LOG_ERROR;
  p.i_width = s.width;
  p.i_height = s.height;
  p.i_csp = X264_CSP_I420;
  p.i_fps_num = static_cast<uint32_t>(s.fps);
  p.i_fps_den = 1;
  // The rate control reckons with the frame rate, not the timestamps: with variable-rate
  // input x264 holds each picture back until the next one comes (it needs the next
  // timestamp for the picture's duration), a picture's worth of delay, and on a still
  // screen the last change would wait for the next repeat.
  p.b_vfr_input = 0;
  p.i_timebase_num = 1;
  p.i_timebase_den = 1'000'000;
  p.i_keyint_max = s.fps * 120;
  p.i_bframe = 0;
  p.b_repeat_headers = 1;
  p.b_annexb = 0;
  p.vui.i_colorprim = 6;
  p.vui.i_transfer = 6;
  p.vui.i_colmatrix = 6;
  p.vui.b_fullrange = 0;
  p.vui.i_vidformat = 5;
  ApplyRate(p, s.bitrate, capped_at_target);
  if (x264_param_apply_profile(&p, profile) < 0) return nullptr;
  return x264_encoder_open(&p);
}

}  // namespace

Result<std::unique_ptr<X264Session>> X264Session::Open(const EncoderSettings& s) {
  ORVY_TRY(CheckSettings(s));
  auto h = std::make_unique<Handle>();
  bool low_latency = false;
  if (s.use == EncoderUse::share) {
    h->encoder = OpenForm(s, true, true, "high");
    low_latency = h->encoder != nullptr;
    if (!h->encoder) h->encoder = OpenForm(s, false, false, "main");
  } else {
    h->encoder = OpenForm(s, true, false, "main");
  }
  if (!h->encoder) {
    return Error("encoder: x264 could not open at " + std::to_string(s.width) + "x" + std::to_string(s.height));
  }
  if (x264_picture_alloc(&h->in, X264_CSP_I420, s.width, s.height) < 0) {
    return Error("encoder: no memory for a picture");
  }
  h->allocated = true;
  return std::unique_ptr<X264Session>(new X264Session(s, std::move(h), low_latency));
}

X264Session::X264Session(EncoderSettings settings, std::unique_ptr<Handle> handle, bool low_latency)
    : settings_(settings), h_(std::move(handle)), low_latency_(low_latency) {}

X264Session::~X264Session() = default;

std::string X264Session::name() const { return low_latency_ ? "x264 (software, low-latency)" : "x264 (software)"; }

Status X264Session::SetBitrate(int64_t bps) {
  ORVY_TRY(CheckBitrate(bps));
  x264_param_t p;
  x264_encoder_parameters(h_->encoder, &p);
  ApplyRate(p, bps, low_latency_);
  if (x264_encoder_reconfig(h_->encoder, &p) < 0) return Error("encoder: x264 refused a bitrate of " + std::to_string(bps));
  settings_.bitrate = bps;
  return Ok();
}

Result<std::vector<EncodedUnit>> X264Session::Encode(const VideoPicture& picture, bool key) {
  ORVY_TRY(CheckPicture(picture, settings_.width, settings_.height));
  // x264 copies the picture into a frame of its own during the call, so an i420 picture
  // goes in where it lies; the other formats are converted into the session's planes.
  x264_picture_t in = h_->in;
  const uint8_t* src = picture.pixels->data();
  int w = picture.width, ht = picture.height;
  if (picture.format == PixelFormat::i420) {
    I420Planes planes = Planes(picture);
    in.img.plane[0] = const_cast<uint8_t*>(planes.y);
    in.img.plane[1] = const_cast<uint8_t*>(planes.u);
    in.img.plane[2] = const_cast<uint8_t*>(planes.v);
    in.img.i_stride[0] = planes.y_stride;
    in.img.i_stride[1] = in.img.i_stride[2] = planes.uv_stride;
  } else if (picture.format == PixelFormat::bgra) {
    libyuv::ARGBToI420(src, picture.stride, in.img.plane[0], in.img.i_stride[0], in.img.plane[1], in.img.i_stride[1],
                       in.img.plane[2], in.img.i_stride[2], w, ht);
  } else {
    libyuv::YUY2ToI420(src, picture.stride, in.img.plane[0], in.img.i_stride[0], in.img.plane[1], in.img.i_stride[1],
                       in.img.plane[2], in.img.i_stride[2], w, ht);
  }
  int64_t pts = std::chrono::duration_cast<std::chrono::microseconds>(picture.at.time_since_epoch()).count();
  if (any_ && pts <= last_pts_) pts = last_pts_ + 1;
  any_ = true;
  last_pts_ = pts;
  in.i_pts = pts;
  in.i_type = key ? X264_TYPE_IDR : X264_TYPE_AUTO;
  in.opaque = reinterpret_cast<void*>(static_cast<intptr_t>(picture.fresh ? 0 : 1));

  x264_nal_t* nals = nullptr;
  int count = 0;
  x264_picture_t out;
  int size = x264_encoder_encode(h_->encoder, &nals, &count, &in, &out);
  if (size < 0) return Error("encoder: x264 failed to encode a picture");
  return Collect(size, nals, count, &out);
}

std::vector<EncodedUnit> X264Session::Flush() {
  std::vector<EncodedUnit> units;
  while (x264_encoder_delayed_frames(h_->encoder) > 0) {
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t out;
    int size = x264_encoder_encode(h_->encoder, &nals, &count, nullptr, &out);
    if (size < 0) break;
    auto got = Collect(size, nals, count, &out);
    if (!got.ok()) break;
    for (EncodedUnit& u : *got) units.push_back(std::move(u));
  }
  return units;
}

Result<std::vector<EncodedUnit>> X264Session::Collect(int size, void* nal_array, int count, void* picture_out) {
  std::vector<EncodedUnit> units;
  if (size <= 0 || count <= 0) return units;
  auto* nals = static_cast<x264_nal_t*>(nal_array);
  auto* out = static_cast<x264_picture_t*>(picture_out);
  // x264 lays the payloads of one picture out one after another.
  EncodedUnit unit;
  unit.bytes = h264::FromLengthPrefixed(std::span<const uint8_t>(nals[0].p_payload, static_cast<size_t>(size)));
  if (unit.bytes.empty()) return units;
  unit.key = out->b_keyframe != 0;
  unit.fresh = reinterpret_cast<intptr_t>(out->opaque) != 1;
  unit.at = TimePoint{} + std::chrono::microseconds(out->i_pts);
  units.push_back(std::move(unit));
  return units;
}

}  // namespace orvy::media
