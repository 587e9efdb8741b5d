// The native capture layer of a Wayland session: the screen share through the desktop
// portal and PipeWire (platform/capture/pipewire_screen.h), the camera on Video4Linux2 and
// the share's sound from the sound server, as on X11.
//
// The portal lists nothing: the user picks in the desktop's own dialog when the share
// starts. The listing therefore has two entries, "Display" and "Window" (id 1 each), with
// no size and no thumbnail; a window's share is probed as there while its stream runs (the
// stream's end tells when it is gone).
#pragma once

#include <memory>
#include <string>

#include "media/share/native_camera.h"

namespace orvy::media {

class NativeCapturePortal : public CameraShareNative {
 public:
  explicit NativeCapturePortal(platform::ScreenSourceOpener opener, ShareCaptureOptions options = {},
                               std::shared_ptr<platform::V4L2Kernel> camera = platform::SystemV4L2());

  // Asked of the desktop when a share starts.
  int orvyScreenPermission() override { return 1; }
  int orvyListSources(std::vector<NativeSource>* out, std::string* error) override;
  int orvyWindowExists(uint32_t id, int32_t* owner_pid) override;
};

}  // namespace orvy::media
