/*
 * Turns pictures from a running camera into encoded video and hands each non-empty unit to the
 * connected sink. A start first stops the previous run, then starts the camera, sizes the encoder
 * from it and publishes that encoder; a stop takes this down, camera first. In between, Picture
 * runs on the camera's thread, converts each picture and feeds the encoder, whose output callback
 * passes the unit on. The callbacks hold a bare this, so stopping has to come before destruction.
 */
#include "media/share/native_camera.h"

#include <libyuv.h>

#include <cstdio>

#include "media/share/capture_bridge.h"

namespace orvy::media {

CameraSink BridgeCameraSink(std::weak_ptr<CaptureBridge> bridge) {
  CameraSink sink;
  // The weak pointer is locked for each call, so the sink never keeps the bridge alive and units
  // that come after its end are dropped.
  sink.frame = [bridge](std::span<const uint8_t> bytes, bool key) {
    if (auto b = bridge.lock()) b->orvyCameraFrame(bytes, key);
  };
  sink.error = [bridge](std::string text) {
    if (auto b = bridge.lock()) b->orvyCameraError(std::move(text));
  };
  return sink;
}

NativeCamera::NativeCamera(std::shared_ptr<platform::V4L2Kernel> kernel) : kernel_(std::move(kernel)) {}

NativeCamera::~NativeCamera() { orvyCameraStop(); }

void NativeCamera::Connect(CameraSink sink) {
  std::lock_guard lock(mu_);
  sink_ = std::move(sink);
}

int NativeCamera::orvyRequestCamAccess() { return platform::CameraAccess(*kernel_); }

int NativeCamera::orvyCameraPresent() { return platform::FindCamera(*kernel_).empty() ? 0 : 1; }

int NativeCamera::orvyCameraStart(int32_t, int32_t, int32_t fps, std::string* error) {
  orvyCameraStop();
  {
    std::lock_guard lock(mu_);
    logged_ = false;
  }
  key_.store(false);

  platform::V4L2Camera::Callbacks callbacks;
  callbacks.picture = [this](const platform::CameraPicture& p) { Picture(p); };
  callbacks.failed = [this](const std::string& text) {
    // sink_.error is copied under mu_ and called after the lock is released, so a sink that calls
    // Connect does not deadlock.
    std::function<void(std::string)> report;
    {
      std::lock_guard lock(mu_);
      report = sink_.error;
    }
    if (report) report(text);
  };
  platform::V4L2Camera::Started started = platform::V4L2Camera::Start(kernel_, std::move(callbacks));
  if (started.status != 0) {
    if (error != nullptr) *error = started.error;
    return started.status;
  }

  EncoderSettings settings;
  settings.use = EncoderUse::camera;
  // Clears the lowest bit, as I420 halves both sides for its chroma: 641 becomes 640. Picture
  // rounds the same way, so its pictures match the encoder's size.
  settings.width = started.camera->width() & ~1;
  settings.height = started.camera->height() & ~1;
  settings.fps = std::max(fps, 1);
  settings.bitrate = kCameraBitrate;
  H264Encoder::Callbacks encoded;
  encoded.output = [this](EncodedUnit unit) {
    std::function<void(std::span<const uint8_t>, bool)> frame;
    {
      std::lock_guard lock(mu_);
      frame = sink_.frame;
    }
    if (frame && !unit.bytes.empty()) frame(unit.bytes, unit.key);
  };
  encoded.encode_failed = [this](int status) { EncodeFailed(status); };
  auto encoder = H264Encoder::Open(settings, std::move(encoded));
  if (!encoder.ok()) {
    // The camera is already running but not yet in camera_, so a later stop would not reach it.
    started.camera->Stop();
    if (error != nullptr) *error = "could not create the camera encoder";
    return -2;
  }
  {
    std::lock_guard lock(mu_);
    encoder_ = std::move(*encoder);
  }
  camera_ = std::move(started.camera);
  return 0;
}

void NativeCamera::orvyCameraStop() {
  if (camera_) camera_->Stop();  // no picture arrives once it returns
  camera_.reset();
  std::shared_ptr<H264Encoder> encoder;
  {
    std::lock_guard lock(mu_);
    encoder.swap(encoder_);
  }
  // Closed outside mu_, because the flushed units go through the output callback, which takes mu_
  // itself.
  if (encoder) encoder->Close();
}

// The camera's thread: the picture in I420 at the encoder's size, or dropped.
void NativeCamera::Picture(const platform::CameraPicture& p) {
  std::shared_ptr<H264Encoder> encoder;
  {
    std::lock_guard lock(mu_);
    encoder = encoder_;
  }
  if (!encoder) return;  // pictures before the encoder is made
  const int w = p.width & ~1, h = p.height & ~1;
  VideoPicture picture = NewI420(w, h);
  I420Planes planes = Planes(picture);
  uint8_t* y = Writable(picture);
  // Only the distances between planes are used, so the three must lie in one buffer.
  uint8_t* u = y + (planes.u - planes.y);
  uint8_t* v = y + (planes.v - planes.y);
  if (p.format == platform::CameraFormat::mjpeg) {
    int jw = 0, jh = 0;
    // A picture the decoder cannot size, or of another size than the stream's, is a
    // broken one: dropped.
    if (libyuv::MJPGSize(p.bytes.data(), p.bytes.size(), &jw, &jh) != 0 || jw != p.width || jh != p.height) return;
    if (libyuv::MJPGToI420(p.bytes.data(), p.bytes.size(), y, planes.y_stride, u, planes.uv_stride, v,
                           planes.uv_stride, jw, jh, w, h) != 0) {
      return;
    }
  } else {
    if (libyuv::YUY2ToI420(p.bytes.data(), p.stride, y, planes.y_stride, u, planes.uv_stride, v, planes.uv_stride, w,
                           h) != 0) {
      return;
    }
  }
  picture.at = TimePoint(std::chrono::duration_cast<Duration>(p.at.time_since_epoch()));
  // Taken only after a successful conversion: a dropped picture leaves the request for the next
  // one.
  if (key_.exchange(false)) encoder->ForceKeyFrame();
  if (!encoder->Encode(std::move(picture)).ok()) EncodeFailed(-1);
}

void NativeCamera::EncodeFailed(int status) {
  std::lock_guard lock(mu_);
  if (logged_) return;
  logged_ = true;
  std::fprintf(stderr, "camera: encode error %d\n", status);
}

}  // namespace orvy::media
