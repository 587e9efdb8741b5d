// Which native capture a session gets: the desktop portal's (PipeWire) in a Wayland session,
// or wherever X11 capture is not possible, when the session bus has the portal; else X11's.
// The same choice holds for the global keys with the portal's GlobalShortcuts.
#pragma once

#include <cstdint>

namespace orvy::platform {

struct SessionFacts {
  bool wayland = false;  // $XDG_SESSION_TYPE is "wayland", or $WAYLAND_DISPLAY is set
  bool x11 = false;      // an X server answers on $DISPLAY
  uint32_t portal = 0;   // the portal interface's version, 0 without one
};

inline bool UsePortal(const SessionFacts& f) { return f.portal > 0 && (f.wayland || !f.x11); }

// This process's session, with the portal's version of `iface` asked on the session bus
// when the choice depends on it (0 in an X11 session).
SessionFacts ThisSession(const char* iface);

}  // namespace orvy::platform
