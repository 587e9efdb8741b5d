// The idle time of a Wayland session from GNOME's idle monitor: a python3-dbusmock stand-in
// on a private session bus (the case runs under a dbus-run-session of its own).
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/input_idle.h"

namespace orvy::platform {
namespace {

constexpr const char* kName = "org.gnome.Mutter.IdleMonitor";
constexpr const char* kPath = "/org/gnome/Mutter/IdleMonitor/Core";

GVariant* Call(const char* iface, const char* method, GVariant* args, std::string* failed) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    *failed = error->message;
    g_error_free(error);
    return nullptr;
  }
  GVariant* answer = g_dbus_connection_call_sync(bus, kName, kPath, iface, method, args, nullptr,
                                                 G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &error);
  g_object_unref(bus);
  if (answer == nullptr) {
    *failed = error->message;
    g_error_free(error);
  }
  return answer;
}

TEST(IdleMutter, AWaylandSessionAsksTheIdleMonitor) {
  setenv("XDG_SESSION_TYPE", "wayland", 1);
  // No X server to fall back on.
  setenv("DISPLAY", ":65001", 1);
  // Nobody answers yet: unknown, so in use.
  EXPECT_EQ(SinceInputMutter(), -1);
  EXPECT_EQ(SinceInput(), 0);

  GError* error = nullptr;
  GSubprocess* mock = g_subprocess_new(G_SUBPROCESS_FLAGS_STDOUT_SILENCE, &error, "/usr/bin/python3", "-m", "dbusmock",
                                       "--session", kName, kPath, kName, nullptr);
  ASSERT_NE(mock, nullptr) << error->message;
  std::string failed;
  GVariant* added = nullptr;
  for (int i = 0; i < 300 && added == nullptr; ++i) {
    added = Call("org.freedesktop.DBus.Mock", "AddMethod",
                 g_variant_new("(sssss)", kName, "GetIdletime", "", "t", "ret = 4321"), &failed);
    if (added == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(added, nullptr) << failed;
  g_variant_unref(added);

  EXPECT_DOUBLE_EQ(SinceInputMutter(), 4.321);
  EXPECT_DOUBLE_EQ(SinceInput(), 4.321);
  // Outside a Wayland session the monitor is not asked.
  setenv("XDG_SESSION_TYPE", "x11", 1);
  unsetenv("WAYLAND_DISPLAY");
  EXPECT_EQ(SinceInput(), 0);

  g_subprocess_force_exit(mock);
  g_subprocess_wait(mock, nullptr, nullptr);
  g_object_unref(mock);
}

}  // namespace
}  // namespace orvy::platform
