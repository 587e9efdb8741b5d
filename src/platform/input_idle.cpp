#include "platform/input_idle.h"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

namespace orvy::platform {

double SinceInput() {
  // A connection of its own for each question: asked about once a minute, from any thread,
  // it shares no Xlib state with the toolkit's.
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 0;
  double seconds = 0;
  int event_base = 0, error_base = 0;
  if (XScreenSaverQueryExtension(display, &event_base, &error_base)) {
    if (XScreenSaverInfo* info = XScreenSaverAllocInfo()) {
      if (XScreenSaverQueryInfo(display, DefaultRootWindow(display), info)) seconds = info->idle / 1000.0;
      XFree(info);
    }
  }
  XCloseDisplay(display);
  return seconds;
}

}  // namespace orvy::platform
