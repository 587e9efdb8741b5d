// What an X11 screen offers to share: its displays and the windows of other programs, as a
// share picker lists them. No thumbnails here: those need a picture of each, which the
// screen grab makes.
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"

namespace orvy::platform {

struct CaptureSource {
  uint32_t id = 0;  // a display's first RandR output, or the window
  bool is_window = false;
  int32_t x = 0;  // a display's place on the screen
  int32_t y = 0;
  int32_t width = 0;  // pixels
  int32_t height = 0;
  std::string title;  // UTF-8, at most 255 bytes
  std::string app;    // the window's class, at most 127 bytes; empty for displays
  std::string path;   // the owner's program file, at most 1023 bytes; empty when unknown
  std::string thumb;  // JPEG bytes, or empty
};

// Windows narrower or lower than this are too small to be worth sharing.
inline constexpr int32_t kLeastShareWidth = 120;
inline constexpr int32_t kLeastShareHeight = 90;

// The displays ("Display 1", "Display 2"… in the server's order of its RandR monitors; the
// whole screen when RandR has none), then the viewable, titled windows of at least 120 × 90
// pixels that belong to another process than `own_pid` (as the server numbers processes),
// front first: the window manager's stacking list, or the root's children without one. A
// window that goes away while it is looked at is left out. The owner's program path is
// read only when `local_pids` (the server's process ids are ours, not those of another
// PID namespace). Fails only when the X server does not answer.
Result<std::vector<CaptureSource>> ListSources(xcb_connection_t* conn, int screen, int32_t own_pid,
                                               bool local_pids = true);

// Thumbnails: each source's picture scaled to 320 pixels wide (319 where the float product
// falls short, as the page's picker expects), as JPEG of quality 55. A window's picture
// comes from its Composite pixmap, so what covers it does not show. All are asked at once
// and those not done within `within` are left without one.
void AddThumbnails(xcb_connection_t* conn, int screen, std::vector<CaptureSource>& sources,
                   std::chrono::milliseconds within = std::chrono::milliseconds(2500));

// The displays alone, as ListSources gives them.
Result<std::vector<CaptureSource>> ListDisplays(xcb_connection_t* conn, int screen);

// The screen numbered `screen` of the connection, or null.
xcb_screen_t* ScreenOf(xcb_connection_t* conn, int screen);

// The thumbnail's size for a picture of pw × ph pixels; 0 × 0 when either is below 1.
struct ThumbSize {
  int32_t width = 0;
  int32_t height = 0;
};
ThumbSize ThumbnailSize(int32_t pw, int32_t ph);

}  // namespace orvy::platform
