// The pictures of one shared display or window, as the screen share takes them. The X11
// grab makes them for real; the share's tests drive a fake.
//
// A source delivers only pictures that changed (the first one always, then on damage or a
// cursor move), at most `fps` a second, on a thread of its own. Each picture holds one of a
// few buffers of the source; while every buffer is held, the source skips grabbing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/cancel.h"
#include "common/result.h"

namespace orvy::platform {

struct ScreenPicture {
  int32_t width = 0;
  int32_t height = 0;
  int32_t stride = 0;                    // bytes per row
  std::shared_ptr<const uint8_t> pixels;  // B G R X, 4 bytes a pixel, height × stride bytes
  std::chrono::steady_clock::time_point at;  // when it was grabbed
};

class ScreenSource {
 public:
  struct Callbacks {
    // A changed picture, on the source's thread. A window's pictures follow its size.
    std::function<void(ScreenPicture)> picture;
    // The source ended by itself (a window destroyed, the display gone, the X server
    // lost): the text and whether a shared window is gone. At most once, on the source's
    // thread; an unmapped window only pauses the pictures.
    std::function<void(std::string text, bool window_gone)> ended;
  };

  virtual ~ScreenSource() = default;

  // The size the source had when it was opened, in pixels.
  virtual int32_t width() const = 0;
  virtual int32_t height() const = 0;

  virtual Status Start(int fps, Callbacks callbacks) = 0;
  // Any thread; takes effect at the next picture.
  virtual void SetFps(int fps) = 0;
  // Stops the grabbing, waiting up to 3 s for it; no callback runs once it returns.
  // Idempotent; never called from a callback.
  virtual void Stop() = 0;
};

// Opens the display (by its id in the listing) or the window to share. Fails with
// "display not found" or "that window is gone" when there is no such source, or with the
// server's text when it cannot be asked. An opener that waits for the user (the desktop's
// picker) gives up at once when `cancel` fires (it may be null), with "canceled"
// (ErrorKind::canceled); so does the user's own cancel.
using ScreenSourceOpener = std::function<Result<std::unique_ptr<ScreenSource>>(uint32_t id, bool is_window,
                                                                               const CancelPtr& cancel)>;

}  // namespace orvy::platform
