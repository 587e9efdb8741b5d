// The synthetic camera: a moving pattern with a picture counter, as YUYV or MJPEG pictures
// of any size, and a native capture layer whose camera is the real Video4Linux2 path over
// a scripted device (tests/platform/capture/fake_v4l2.h) that the test hands those pictures.
// No machine in CI has a camera.
#pragma once

#include <turbojpeg.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "media/capture_native.h"
#include "media/native_camera.h"
#include "platform/capture/fake_v4l2.h"

namespace orvy::media::testing {

// Bars that move 8 pixels a picture, and the picture's number in binary as light blocks
// along the top.
inline std::vector<uint8_t> SyntheticYUYV(int w, int h, int n) {
  std::vector<uint8_t> p(size_t(w) * h * 2);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; x += 2) {
      uint8_t* px = &p[(size_t(y) * w + x) * 2];
      int bar = ((x + 8 * n) / 64) % 8;
      bool bit = y < 32 && x / 32 < 16 && ((n >> (x / 32)) & 1);
      uint8_t luma = bit ? 235 : uint8_t(16 + bar * 28);
      px[0] = luma;
      px[1] = uint8_t(64 + bar * 16);
      px[2] = luma;
      px[3] = uint8_t(192 - bar * 16);
    }
  }
  return p;
}

inline std::vector<uint8_t> SyntheticMJPEG(int w, int h, int n) {
  std::vector<uint8_t> rgb(size_t(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* px = &rgb[(size_t(y) * w + x) * 3];
      px[0] = uint8_t((x + 8 * n) & 255);
      px[1] = uint8_t(y & 255);
      px[2] = uint8_t(n * 10);
    }
  }
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  tjCompress2(tj, rgb.data(), w, w * 3, h, TJPF_RGB, &out, &size, TJSAMP_422, 80, 0);
  std::vector<uint8_t> jpeg(out, out + size);
  tjFree(out);
  tjDestroy(tj);
  return jpeg;
}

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
  int orvyStartShare(uint32_t, bool, int32_t, int32_t, int32_t, bool, bool* audio_ok, std::string* error) override {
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
