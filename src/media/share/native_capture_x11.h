// The native capture layer on X11: the listing and window probe from the X server, the
// screen share from the share state over the sources the opener grabs, and the camera on
// Video4Linux2; a share's sound comes from the sound server. No permission to ask on X11.
//
// Lock: probe_mu_ guards probe_ (the window probe's connection, kept between the watch's
// probes and made again once it breaks) and local_pids_; a leaf. The listing opens a connection of its own
// per call, so a slow listing never holds a probe up.
#pragma once

#include <xcb/xcb.h>

#include <memory>
#include <mutex>
#include <string>

#include "media/share/native_camera.h"

namespace orvy::media {

class NativeCaptureX11 : public CameraShareNative {
 public:
  // `display` is the X display's name; empty means $DISPLAY.
  NativeCaptureX11(std::string display, platform::ScreenSourceOpener opener, ShareCaptureOptions options = {},
                   std::shared_ptr<platform::V4L2Kernel> camera = platform::SystemV4L2());
  ~NativeCaptureX11() override;

  int orvyScreenPermission() override { return 1; }
  int orvyListSources(std::vector<NativeSource>* out, std::string* error) override;
  int orvyWindowExists(uint32_t id, int32_t* owner_pid) override;


 private:
  static ShareCaptureOptions WithSound(ShareCaptureOptions options, NativeCaptureX11* self);

  const std::string display_;

  std::mutex probe_mu_;
  xcb_connection_t* probe_ = nullptr;
  bool local_pids_ = false;  // the server's process ids are ours (probe_'s answer)
};

}  // namespace orvy::media
