#include "media/share/native_capture_x11.h"

#include <unistd.h>

#include "platform/capture/window_process.h"
#include "platform/capture/x11_sources.h"
#include "platform/share_sound.h"

namespace orvy::media {

namespace {

struct Connection {
  explicit Connection(const std::string& display) : conn(xcb_connect(display.empty() ? nullptr : display.c_str(), &screen)) {}
  ~Connection() { xcb_disconnect(conn); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  bool ok() const { return xcb_connection_has_error(conn) == 0; }

  int screen = 0;
  xcb_connection_t* conn;
};

class PulseShareSound final : public ShareSoundCapture {
 public:
  explicit PulseShareSound(std::unique_ptr<platform::ShareSound> sound) : sound_(std::move(sound)) {}
  void Stop() override { sound_->Stop(); }

 private:
  std::unique_ptr<platform::ShareSound> sound_;
};

}  // namespace

// Other programs' sound from the sound server; a window's share takes its owner's alone
// when the server knows the owner.
ShareCaptureOptions NativeCaptureX11::WithSound(ShareCaptureOptions options, NativeCaptureX11* self) {
  if (options.sound) return options;
  options.sound = [self](uint32_t id, bool is_window,
                         std::function<void(std::span<const int16_t>)> frames) -> std::unique_ptr<ShareSoundCapture> {
    platform::ShareSound::Options o;
    o.own_pid = static_cast<int32_t>(getpid());
    if (is_window) {
      // A window's share carries its owner's sound alone: with no owner known, none.
      int32_t owner = 0;
      if (self->orvyWindowExists(id, &owner) != 1 || owner <= 0) return nullptr;
      o.only_pid = owner;
    }
    auto sound = platform::ShareSound::Start(o, std::move(frames));
    if (!sound.ok()) return nullptr;
    return std::make_unique<PulseShareSound>(std::move(*sound));
  };
  return options;
}

NativeCaptureX11::NativeCaptureX11(std::string display, platform::ScreenSourceOpener opener,
                                   ShareCaptureOptions options, std::shared_ptr<platform::V4L2Kernel> camera)
    : CameraShareNative(std::move(opener), WithSound(std::move(options), this), std::move(camera)),
      display_(std::move(display)) {}

NativeCaptureX11::~NativeCaptureX11() {
  std::lock_guard lock(probe_mu_);
  if (probe_) xcb_disconnect(probe_);
}

int NativeCaptureX11::orvyListSources(std::vector<NativeSource>* out, std::string* error) {
  Connection c(display_);
  if (!c.ok()) {
    if (error) *error = "cannot connect to the X server";
    return -1;
  }
  // Our own windows are told by the id the server gives our process, which is getpid() only
  // outside a PID namespace of our own.
  Result<int32_t> own = platform::OwnProcess(c.conn);
  const int32_t own_pid = own.ok() && *own > 0 ? *own : static_cast<int32_t>(getpid());
  auto listed = platform::ListSources(c.conn, c.screen, own_pid, own_pid == static_cast<int32_t>(getpid()));
  if (!listed.ok()) {
    if (error) *error = listed.error().text();
    return -1;
  }
  platform::AddThumbnails(c.conn, c.screen, *listed);
  out->clear();
  for (platform::CaptureSource& s : *listed) {
    out->push_back({s.id, s.is_window, s.width, s.height, std::move(s.title), std::move(s.app), std::move(s.path),
                    std::move(s.thumb)});
  }
  return static_cast<int>(out->size());
}

int NativeCaptureX11::orvyWindowExists(uint32_t id, int32_t* owner_pid) {
  std::lock_guard lock(probe_mu_);
  if (probe_ && xcb_connection_has_error(probe_)) {
    xcb_disconnect(probe_);
    probe_ = nullptr;
  }
  if (!probe_) {
    probe_ = xcb_connect(display_.empty() ? nullptr : display_.c_str(), nullptr);
    if (xcb_connection_has_error(probe_)) {
      xcb_disconnect(probe_);
      probe_ = nullptr;
      return -1;
    }
    Result<int32_t> own = platform::OwnProcess(probe_);
    local_pids_ = own.ok() && *own == static_cast<int32_t>(getpid());
  }
  int32_t owner = 0;
  const int exists = platform::WindowExists(probe_, id, &owner);
  // In a PID namespace of our own the server's id names no process of ours: the owner is
  // unknown, and the window's own existence (and its destruction) is what counts.
  if (owner_pid && exists == 1) *owner_pid = local_pids_ ? owner : 0;
  return exists;
}

}  // namespace orvy::media
