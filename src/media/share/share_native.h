// The share half of a native capture layer, carried out by the share state; a platform's
// layer adds the listing, the window probe and the camera.
#pragma once

#include "media/share/capture_native.h"
#include "media/share/share_capture.h"

namespace orvy::media {

class ShareNative : public NativeCapture {
 public:
  ShareNative(platform::ScreenSourceOpener opener, ShareCaptureOptions options)
      : share_(std::move(opener), std::move(options)) {}

  // Where the share's units and errors go: the bridge, once it is made over this layer.
  void Connect(ShareSink sink) { share_.Connect(std::move(sink)); }

  int orvyStartShare(uint32_t id, bool is_window, int32_t max_height, int32_t fps, int32_t bits_per_second,
                     bool audio, bool* audio_ok, std::string* error, const CancelPtr& cancel) final {
    return share_.orvyStartShare(id, is_window, max_height, fps, bits_per_second, audio, audio_ok, error, cancel);
  }
  void orvyStopShare() final { share_.orvyStopShare(); }
  void orvyShareSetBitrate(int32_t layer, int32_t bps) final { share_.orvyShareSetBitrate(layer, bps); }
  void orvyShareSetQuality(int32_t max_height, int32_t fps) final { share_.orvyShareSetQuality(max_height, fps); }
  void orvyShareSetLayer(int32_t layer, int32_t height, int32_t fps, int32_t bps) final {
    share_.orvyShareSetLayer(layer, height, fps, bps);
  }
  void orvyShareForceKeyframe(int32_t layer) final { share_.orvyShareForceKeyframe(layer); }
  int orvyShareLayers() final { return share_.orvyShareLayers(); }
  int orvyShareLowLatency() final { return share_.orvyShareLowLatency(); }
  int orvySharePicture(int32_t max_width, std::string* jpeg) final { return share_.orvySharePicture(max_width, jpeg); }

  // Tests: the state behind it.
  ShareCapture& share() { return share_; }

 private:
  ShareCapture share_;
};

}  // namespace orvy::media
