// The native capture layer on X11: the listing and window probe from the X server, the
// screen share from the share state over the sources the opener grabs. No permission to
// ask on X11, and no camera yet (every camera start answers that there is none).
//
// Lock: probe_mu_ guards probe_ (the window probe's connection, kept between the watch's
// probes and made again once it breaks); a leaf. The listing opens a connection of its own
// per call, so a slow listing never holds a probe up.
#pragma once

#include <xcb/xcb.h>

#include <memory>
#include <mutex>
#include <string>

#include "media/share_native.h"

namespace orvy::media {

class NativeCaptureX11 : public ShareNative {
 public:
  // `display` is the X display's name; empty means $DISPLAY.
  NativeCaptureX11(std::string display, platform::ScreenSourceOpener opener, ShareCaptureOptions options = {});
  ~NativeCaptureX11() override;

  int orvyScreenPermission() override { return 1; }
  int orvyListSources(std::vector<NativeSource>* out, std::string* error) override;
  int orvyWindowExists(uint32_t id, int32_t* owner_pid) override;

  int orvyRequestCamAccess() override { return 1; }
  int orvyCameraStart(int32_t width, int32_t height, int32_t fps, std::string* error) override;
  void orvyCameraStop() override {}
  void orvyCameraForceKeyframe() override {}

 private:
  const std::string display_;

  std::mutex probe_mu_;
  xcb_connection_t* probe_ = nullptr;
};

}  // namespace orvy::media
