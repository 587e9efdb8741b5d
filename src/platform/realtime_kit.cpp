#include "platform/realtime_kit.h"

#include "platform/private_bus.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

namespace orvy::platform {

namespace {

constexpr const char* kName = "org.freedesktop.RealtimeKit1";
constexpr const char* kPath = "/org/freedesktop/RealtimeKit1";
constexpr int kWaitMs = 1000;

// A connection of our own to the system bus, kept for the process. Not the shared one of
// g_bus_get: that one ends the process when the bus goes away.
std::mutex bus_mu;
GDBusConnection* bus = nullptr;

Result<GDBusConnection*> BusLocked() {
  if (bus != nullptr && !g_dbus_connection_is_closed(bus)) return bus;
  if (bus != nullptr) g_object_unref(bus);
  bus = nullptr;
  Result<GDBusConnection*> c = ConnectPrivateBus(G_BUS_TYPE_SYSTEM);
  if (!c.ok()) return c.error();
  bus = *c;
  return bus;
}

// One of the daemon's integer properties (its type varies: i for the priorities, x for the
// time limit).
Result<int64_t> Property(GDBusConnection* c, const char* name) {
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(c, kName, kPath, "org.freedesktop.DBus.Properties", "Get",
                                                g_variant_new("(ss)", kName, name), G_VARIANT_TYPE("(v)"),
                                                G_DBUS_CALL_FLAGS_NONE, kWaitMs, nullptr, &err);
  if (reply == nullptr) return Error(TakeErrorText(err));
  GVariant* boxed = nullptr;
  g_variant_get(reply, "(v)", &boxed);
  g_variant_unref(reply);
  Result<int64_t> out = Error(std::string("RealtimeKit's ") + name + " is not a number");
  if (g_variant_is_of_type(boxed, G_VARIANT_TYPE_INT32)) out = int64_t{g_variant_get_int32(boxed)};
  if (g_variant_is_of_type(boxed, G_VARIANT_TYPE_INT64)) out = int64_t{g_variant_get_int64(boxed)};
  if (g_variant_is_of_type(boxed, G_VARIANT_TYPE_UINT32)) out = int64_t{g_variant_get_uint32(boxed)};
  g_variant_unref(boxed);
  return out;
}

}  // namespace

Result<int> MakeRealtimeThroughKit(pid_t tid, int priority) {
  std::lock_guard lock(bus_mu);
  Result<GDBusConnection*> c = BusLocked();
  if (!c.ok()) return c.error();
  Result<int64_t> most = Property(*c, "MaxRealtimePriority");
  if (!most.ok()) return Wrap("RealtimeKit", most.error());
  Result<int64_t> rttime = Property(*c, "RTTimeUSecMax");
  if (!rttime.ok()) return Wrap("RealtimeKit", rttime.error());
  if (*most < 1 || *rttime < 1) return Error("RealtimeKit grants no real-time");
  const int want = static_cast<int>(std::min<int64_t>(priority, *most));

  // The daemon refuses a process that could keep a core busy longer than its limit.
  rlimit lim{};
  if (getrlimit(RLIMIT_RTTIME, &lim) != 0) return Error(std::string("RLIMIT_RTTIME: ") + std::strerror(errno));
  const rlim_t cap = static_cast<rlim_t>(*rttime);
  if (lim.rlim_max == RLIM_INFINITY || lim.rlim_max > cap) {
    lim.rlim_max = cap;
    lim.rlim_cur = std::min(lim.rlim_cur, cap);
    if (setrlimit(RLIMIT_RTTIME, &lim) != 0) return Error(std::string("RLIMIT_RTTIME: ") + std::strerror(errno));
  }

  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      *c, kName, kPath, kName, "MakeThreadRealtime",
      g_variant_new("(tu)", static_cast<guint64>(tid), static_cast<guint32>(want)), nullptr,
      G_DBUS_CALL_FLAGS_NONE, kWaitMs, nullptr, &err);
  if (reply == nullptr) return Error("RealtimeKit: " + TakeErrorText(err));
  g_variant_unref(reply);
  return want;
}

}  // namespace orvy::platform
