#include "platform/input_idle.h"

#include <gio/gio.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace orvy::platform {

namespace {

bool WaylandSession() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  if (type != nullptr && std::strcmp(type, "wayland") == 0) return true;
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return wayland != nullptr && *wayland != '\0';
}

}  // namespace

double SinceInputX11() {
  // A connection of its own for each question: asked every few seconds from the watchers'
  // threads, it shares nothing with the toolkit's.
  xcb_connection_t* conn = xcb_connect(nullptr, nullptr);
  double seconds = -1;
  if (!xcb_connection_has_error(conn)) {
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn, &xcb_screensaver_id);
    if (ext != nullptr && ext->present) {
      xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root;
      xcb_screensaver_query_info_reply_t* info =
          xcb_screensaver_query_info_reply(conn, xcb_screensaver_query_info(conn, root), nullptr);
      if (info != nullptr) {
        seconds = info->ms_since_user_input / 1000.0;
        free(info);
      }
    }
  }
  xcb_disconnect(conn);
  return seconds;
}

double SinceInputMutter() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return -1;
  double seconds = -1;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.gnome.Mutter.IdleMonitor", "/org/gnome/Mutter/IdleMonitor/Core", "org.gnome.Mutter.IdleMonitor",
      "GetIdletime", nullptr, G_VARIANT_TYPE("(t)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr);
  if (reply != nullptr) {
    guint64 ms = 0;
    g_variant_get(reply, "(t)", &ms);
    seconds = static_cast<double>(ms) / 1000.0;
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return seconds;
}

double SinceInput() {
  // In a Wayland session the X server (Xwayland) sees only the input its own clients get.
  double seconds = WaylandSession() ? SinceInputMutter() : -1;
  if (seconds < 0) seconds = SinceInputX11();
  return seconds < 0 ? 0 : seconds;
}

}  // namespace orvy::platform
