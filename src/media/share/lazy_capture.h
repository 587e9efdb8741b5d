// A native capture layer made on its first use. Which layer a session gets (X11's or the
// desktop portal's) is asked of the X server or the session bus, and a Wayland session's
// portal may have to be started for the answer: work that a run which never shares or
// lists a source should not do while the window opens. The sinks connected before go to
// the layer once it is made.
//
// Connect and ConnectCamera come before any other call (the bridge's wiring); after that
// any thread may call, and the first call makes the layer, once.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "media/share/native_camera.h"

namespace orvy::media {

class LazyCapture final : public NativeCapture {
 public:
  using Make = std::function<std::shared_ptr<CameraShareNative>()>;
  explicit LazyCapture(Make make) : make_(std::move(make)) {}

  void Connect(ShareSink sink) { share_sink_ = std::move(sink); }
  void ConnectCamera(CameraSink sink) { camera_sink_ = std::move(sink); }
  // Whether the layer has been made (tests).
  bool made() const { return made_.load(); }

  int orvyScreenPermission() override { return Layer().orvyScreenPermission(); }
  int orvyListSources(std::vector<NativeSource>* out, std::string* error) override {
    return Layer().orvyListSources(out, error);
  }
  int orvyWindowExists(uint32_t id, int32_t* owner_pid) override { return Layer().orvyWindowExists(id, owner_pid); }
  int orvyStartShare(uint32_t id, bool is_window, int32_t max_height, int32_t fps, int32_t bits_per_second,
                     bool audio, bool* audio_ok, std::string* error, const CancelPtr& cancel) override {
    return Layer().orvyStartShare(id, is_window, max_height, fps, bits_per_second, audio, audio_ok, error, cancel);
  }
  void orvyStopShare() override { Layer().orvyStopShare(); }
  void orvyShareSetBitrate(int32_t layer, int32_t bps) override { Layer().orvyShareSetBitrate(layer, bps); }
  void orvyShareSetQuality(int32_t max_height, int32_t fps) override { Layer().orvyShareSetQuality(max_height, fps); }
  void orvyShareSetLayer(int32_t layer, int32_t height, int32_t fps, int32_t bps) override {
    Layer().orvyShareSetLayer(layer, height, fps, bps);
  }
  void orvyShareForceKeyframe(int32_t layer) override { Layer().orvyShareForceKeyframe(layer); }
  int orvyShareLayers() override { return Layer().orvyShareLayers(); }
  int orvyShareLowLatency() override { return Layer().orvyShareLowLatency(); }
  int orvySharePicture(int32_t max_width, std::string* jpeg) override {
    return Layer().orvySharePicture(max_width, jpeg);
  }
  int orvyRequestCamAccess() override { return Layer().orvyRequestCamAccess(); }
  int orvyCameraPresent() override { return Layer().orvyCameraPresent(); }
  int orvyCameraStart(int32_t width, int32_t height, int32_t fps, std::string* error) override {
    return Layer().orvyCameraStart(width, height, fps, error);
  }
  void orvyCameraStop() override { Layer().orvyCameraStop(); }
  void orvyCameraForceKeyframe() override { Layer().orvyCameraForceKeyframe(); }

 private:
  CameraShareNative& Layer() {
    std::call_once(once_, [this] {
      layer_ = make_();
      layer_->Connect(share_sink_);
      layer_->ConnectCamera(camera_sink_);
      made_.store(true);
    });
    return *layer_;
  }

  const Make make_;
  ShareSink share_sink_;
  CameraSink camera_sink_;
  std::once_flag once_;
  std::shared_ptr<CameraShareNative> layer_;  // set once, under once_
  std::atomic<bool> made_{false};
};

}  // namespace orvy::media
