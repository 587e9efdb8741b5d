/*
 * Opens a message bus connection in two steps, first looking up the bus's address and then
 * connecting to it, and turns a GError from either step into text.
 */
#include "platform/private_bus.h"

namespace orvy::platform {

Result<GDBusConnection*> ConnectPrivateBus(GBusType type) {
  const std::string which = type == G_BUS_TYPE_SYSTEM ? "no system bus: " : "no session bus: ";
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(type, nullptr, &error);
  if (address == nullptr) return Error(which + TakeErrorText(error));
  // The message bus flag makes GIO register with the bus, which gives the connection the unique
  // name that RequestPath needs.
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (conn == nullptr) return Error(which + TakeErrorText(error));
  g_dbus_connection_set_exit_on_close(conn, FALSE);
  return conn;
}

std::string TakeErrorText(GError* error, const char* fallback) {
  if (error == nullptr) return fallback;
  g_dbus_error_strip_remote_error(error);
  std::string text = error->message != nullptr ? error->message : fallback;
  g_error_free(error);
  return text;
}

}  // namespace orvy::platform
