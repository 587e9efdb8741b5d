#include "media/share/native_capture_portal.h"

#include <unistd.h>

#include "platform/share_sound.h"

namespace orvy::media {

namespace {

class PulseShareSound final : public ShareSoundCapture {
 public:
  explicit PulseShareSound(std::unique_ptr<platform::ShareSound> sound) : sound_(std::move(sound)) {}
  void Stop() override { sound_->Stop(); }

 private:
  std::unique_ptr<platform::ShareSound> sound_;
};

// Other programs' sound from the sound server (PipeWire's pulse server in most Wayland
// sessions) for a display. A window's share carries its owner's sound alone, and the
// portal never says which program owns the window it picked: such a share goes without.
ShareCaptureOptions WithSound(ShareCaptureOptions options) {
  if (options.sound) return options;
  options.sound = [](uint32_t, bool is_window,
                     std::function<void(std::span<const int16_t>)> frames) -> std::unique_ptr<ShareSoundCapture> {
    if (is_window) return nullptr;
    platform::ShareSound::Options o;
    o.own_pid = static_cast<int32_t>(getpid());
    auto sound = platform::ShareSound::Start(o, std::move(frames));
    if (!sound.ok()) return nullptr;
    return std::make_unique<PulseShareSound>(std::move(*sound));
  };
  return options;
}

}  // namespace

NativeCapturePortal::NativeCapturePortal(platform::ScreenSourceOpener opener, ShareCaptureOptions options,
                                         std::shared_ptr<platform::V4L2Kernel> camera)
    : CameraShareNative(std::move(opener), WithSound(std::move(options)), std::move(camera)) {}

int NativeCapturePortal::orvyListSources(std::vector<NativeSource>* out, std::string* error) {
  (void)error;
  out->clear();
  NativeSource display;
  display.id = 1;
  display.title = "Display";
  NativeSource window;
  window.id = 1;
  window.is_window = true;
  window.title = "Window";
  out->push_back(std::move(display));
  out->push_back(std::move(window));
  return static_cast<int>(out->size());
}

int NativeCapturePortal::orvyWindowExists(uint32_t id, int32_t* owner_pid) {
  (void)owner_pid;
  return id == 1 ? 1 : 0;
}

}  // namespace orvy::media
