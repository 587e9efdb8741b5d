// A native capture layer with nothing to capture: no sources, and every start fails with a
// clear text. The program's sharing runs on it until a platform's capture is wired in.
#pragma once

#include "media/capture_native.h"

namespace orvy::media {

class NoCapture final : public NativeCapture {
 public:
  int orvyScreenPermission() override { return 1; }
  int orvyListSources(std::vector<NativeSource>* out, std::string*) override {
    out->clear();
    return 0;
  }
  int orvyWindowExists(uint32_t, int32_t*) override { return 0; }
  int orvyStartShare(uint32_t, bool, int32_t, int32_t, int32_t, bool, bool* audio_ok, std::string* error) override {
    *audio_ok = false;
    *error = "this build has no screen capture";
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
  int orvyRequestCamAccess() override { return 0; }
  int orvyCameraStart(int32_t, int32_t, int32_t, std::string* error) override {
    *error = "this build has no camera capture";
    return -1;
  }
  void orvyCameraStop() override {}
  void orvyCameraForceKeyframe() override {}
};

}  // namespace orvy::media
