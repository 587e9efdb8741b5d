// The camera half of a native capture layer: the first Video4Linux2 camera, its pictures
// turned into I420 and encoded as one H.264 stream (Main, 1.5 Mb/s) whose units go to the
// capture bridge. The size the driver settles on sizes the encoder, so every picture fits.
//
// Start and stop come from the bridge, one at a time. Pictures arrive on the camera's
// thread and units leave on the encoder's; the key request is an atomic flag.
//
// Lock: mu_ guards encoder_, sink_ and logged_; a leaf. The camera's thread takes it for
// the encoder only, and never while the camera is stopped (stopping joins that thread), so
// a stop holds mu_ only around the hand-over.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "media/share/share_native.h"
#include "media/video/h264_encoder.h"
#include "platform/capture/v4l2_camera.h"

namespace orvy::media {

// Where the camera's units and its failure after a start go: the bridge's entry points.
struct CameraSink {
  std::function<void(std::span<const uint8_t> bytes, bool key)> frame;
  std::function<void(std::string text)> error;
};

class CaptureBridge;
// The bridge's orvyCameraFrame and orvyCameraError, while the bridge lives.
CameraSink BridgeCameraSink(std::weak_ptr<CaptureBridge> bridge);

class NativeCamera {
 public:
  explicit NativeCamera(std::shared_ptr<platform::V4L2Kernel> kernel);
  ~NativeCamera();
  NativeCamera(const NativeCamera&) = delete;
  NativeCamera& operator=(const NativeCamera&) = delete;

  void Connect(CameraSink sink);

  int orvyRequestCamAccess();
  int orvyCameraPresent();
  // 0 started; -1 no camera (or it cannot be opened), -2 no encoder, -3 busy, -4 unreadable.
  // width and height are what the bridge would like; the driver's answer wins. fps sets the
  // key-frame interval (fps × 120 pictures); the camera keeps its own frame rate.
  int orvyCameraStart(int32_t width, int32_t height, int32_t fps, std::string* error);
  // Stops the camera, then flushes the encoder (its last units are still delivered).
  void orvyCameraStop();
  void orvyCameraForceKeyframe() { key_.store(true); }

 private:
  void Picture(const platform::CameraPicture& picture);
  void EncodeFailed(int status);

  const std::shared_ptr<platform::V4L2Kernel> kernel_;
  std::atomic<bool> key_{false};
  std::unique_ptr<platform::V4L2Camera> camera_;  // start and stop's, which run one at a time

  std::mutex mu_;
  std::shared_ptr<H264Encoder> encoder_;
  CameraSink sink_;
  bool logged_ = false;  // an encode error was written since the start
};

// A platform's native layer whose camera is the Video4Linux2 one above; the platform adds
// the listing and the window probe.
class CameraShareNative : public ShareNative {
 public:
  CameraShareNative(platform::ScreenSourceOpener opener, ShareCaptureOptions options,
                    std::shared_ptr<platform::V4L2Kernel> camera)
      : ShareNative(std::move(opener), std::move(options)), camera_(std::move(camera)) {}

  // Where the camera's units and its failure go: the bridge, once it is made over this layer.
  void ConnectCamera(CameraSink sink) { camera_.Connect(std::move(sink)); }
  int orvyRequestCamAccess() override { return camera_.orvyRequestCamAccess(); }
  int orvyCameraPresent() override { return camera_.orvyCameraPresent(); }
  int orvyCameraStart(int32_t width, int32_t height, int32_t fps, std::string* error) override {
    return camera_.orvyCameraStart(width, height, fps, error);
  }
  void orvyCameraStop() override { camera_.orvyCameraStop(); }
  void orvyCameraForceKeyframe() override { camera_.orvyCameraForceKeyframe(); }

 private:
  NativeCamera camera_;
};

}  // namespace orvy::media
