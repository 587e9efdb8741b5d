#include "media/video/x264_session.h"

#include <libyuv/convert.h>
#include <libyuv/convert_from_argb.h>

#include <algorithm>
#include <cmath>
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
//
// x264 fills its VBV by the rate over the frame rate it was opened with for every picture,
// whatever the pictures' times: pictures that come slower than that (a screen that
// changes 20 times a second in a 60 share, a lower rung) would get a third of the target,
// and a camera faster than its opening rate more than all of it. So the VBV's rate is
// scaled by the opening rate over the pictures' real rate (`paced`).
void ApplyRate(x264_param_t& p, int64_t bps, bool capped_at_target, double opened_fps, double paced_fps) {
  int kbps = static_cast<int>(std::clamp<int64_t>(bps / 1000, 1, 2'000'000));
  double scaled = static_cast<double>(kbps) * opened_fps / paced_fps;
  p.rc.i_rc_method = X264_RC_CRF;
  p.rc.f_rf_constant = kQualityFloor;
  p.rc.i_vbv_max_bitrate = static_cast<int>(std::clamp(std::lround(scaled), 1L, 2'000'000L));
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
  // Constant-rate input: with variable-rate input x264 holds each picture back until the
  // next one comes (it needs the next timestamp for the picture's duration), a picture's
  // worth of delay, and on a still screen the last change would wait for the next repeat.
  // The pictures' real rate reaches the rate control through the VBV instead (ApplyRate).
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
  ApplyRate(p, s.bitrate, capped_at_target, s.fps, s.fps);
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
    : settings_(settings), h_(std::move(handle)), low_latency_(low_latency), paced_fps_(settings.fps) {}

X264Session::~X264Session() = default;

std::string X264Session::name() const { return low_latency_ ? "x264 (software, low-latency)" : "x264 (software)"; }

Status X264Session::SetBitrate(int64_t bps) {
  ORVY_TRY(CheckBitrate(bps));
  if (!Reconfigure(bps, paced_fps_)) return Error("encoder: x264 refused a bitrate of " + std::to_string(bps));
  settings_.bitrate = bps;
  return Ok();
}

bool X264Session::Reconfigure(int64_t bps, double paced_fps) {
  x264_param_t p;
  x264_encoder_parameters(h_->encoder, &p);
  ApplyRate(p, bps, low_latency_, settings_.fps, paced_fps);
  return x264_encoder_reconfig(h_->encoder, &p) >= 0;
}

void X264Session::Pace(int64_t pts) {
  // The pictures of the last second give the rate. A sudden rise (a still screen that
  // starts to move) counts from the first short gap: waiting for the second to fill would
  // let the pictures meanwhile spend as if they were still a second apart.
  recent_.push_back(pts);
  while (recent_.front() < pts - 1'000'000) recent_.pop_front();
  const int64_t span = pts - recent_.front();
  double rate = recent_.size() >= 2 && span > 0 ? static_cast<double>(recent_.size() - 1) * 1e6 / static_cast<double>(span)
                                                 : paced_fps_;
  if (any_ && pts > last_pts_) {
    const double latest = 1e6 / static_cast<double>(pts - last_pts_);
    if (latest > 1.5 * rate) rate = latest;
  }
  rate = std::clamp(rate, kSlowestFps, kFastestFps);
  // Small swings (a grab's jitter) leave the rate as it is.
  if (std::abs(rate - paced_fps_) <= 0.1 * paced_fps_) return;
  if (Reconfigure(settings_.bitrate, rate)) paced_fps_ = rate;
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
  Pace(pts);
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
