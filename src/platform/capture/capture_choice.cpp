#include "platform/capture/capture_choice.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <string_view>

#include "platform/portal_bus.h"

namespace orvy::platform {

SessionFacts ThisSession(const char* iface) {
  SessionFacts f;
  const char* type = std::getenv("XDG_SESSION_TYPE");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  f.wayland = (type != nullptr && std::string_view(type) == "wayland") || (wayland != nullptr && *wayland != '\0');
  const char* display = std::getenv("DISPLAY");
  if (display != nullptr && *display != '\0') {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    f.x11 = xcb_connection_has_error(c) == 0;
    xcb_disconnect(c);
  }
  // An X11 session keeps X11's capture and keys: the portal is not asked (nor started).
  if (f.wayland || !f.x11) {
    if (auto bus = PortalBus::Connect(); bus.ok()) f.portal = (*bus)->Version(iface);
  }
  return f;
}

}  // namespace orvy::platform
