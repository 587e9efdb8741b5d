// The synthetic camera behind the native capture interface: no screens, and a camera that
// is the real Video4Linux2 path (NativeCamera) over a scripted device
// (tests/platform/capture/fake_v4l2.h) that the test hands synthetic pictures. No machine
// in CI has a camera.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "media/share/capture_native.h"
#include "media/share/native_camera.h"
#include "platform/capture/fake_v4l2.h"

namespace orvy::media::testing {

// No screens; the camera half is NativeCamera over the scripted device, counted.
class CameraNative final : public NativeCapture {
 public:
  explicit CameraNative(std::shared_ptr<platform::testing::FakeV4L2> device) : device_(device), camera_(device) {}

  // Runs as each camera start begins, before the device is asked (it may wait).
  std::function<void()> before_start;
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
  std::atomic<int> keys{0};

  void Connect(CameraSink sink) { camera_.Connect(std::move(sink)); }
  platform::testing::FakeV4L2& device() { return *device_; }

  int orvyScreenPermission() override { return 1; }
  int orvyListSources(std::vector<NativeSource>*, std::string*) override { return 0; }
  int orvyWindowExists(uint32_t, int32_t*) override { return 0; }
  int orvyStartShare(uint32_t, bool, int32_t, int32_t, int32_t, bool, bool* audio_ok, std::string* error,
                     const CancelPtr&) override {
    *audio_ok = false;
    *error = "display not found";
    return -1;
  }
  void orvyStopShare() override {}
  void orvyShareSetBitrate(int32_t, int32_t) override {}
  void orvyShareSetQuality(int32_t, int32_t) override {}
  void orvyShareSetLayer(int32_t, int32_t, int32_t, int32_t) override {}
  void orvyShareForceKeyframe(int32_t) override {}
  int orvyShareLayers() override { return 1; }
  int orvyShareLowLatency() override { return 0; }
  int orvySharePicture(int32_t, std::string*) override { return 0; }

  int orvyRequestCamAccess() override { return camera_.orvyRequestCamAccess(); }
  int orvyCameraPresent() override { return camera_.orvyCameraPresent(); }
  int orvyCameraStart(int32_t width, int32_t height, int32_t fps, std::string* error) override {
    ++starts;
    if (before_start) before_start();
    return camera_.orvyCameraStart(width, height, fps, error);
  }
  void orvyCameraStop() override {
    ++stops;
    camera_.orvyCameraStop();
  }
  void orvyCameraForceKeyframe() override {
    ++keys;
    camera_.orvyCameraForceKeyframe();
  }

 private:
  const std::shared_ptr<platform::testing::FakeV4L2> device_;
  NativeCamera camera_;
};

}  // namespace orvy::media::testing
