/*
 * Turns a path into a file URI and asks the session bus's file manager to show it, opening the
 * parent folder with the default handler if that call fails. ShowItems logs and frees its own
 * error, so the one in RevealFile is still null when the fallback passes it to GLib again.
 */
#include "platform/reveal.h"

#include <gio/gio.h>

#include <filesystem>

#include "common/log.h"
#include "common/text.h"

namespace orvy::platform {

namespace {

// The file manager may be started by the bus to answer; it gets this long.
constexpr int kShowItemsTimeoutMs = 10000;

// An empty result means failure, with *error set; a relative path fails here, since GLib converts
// absolute ones only.
std::string Uri(const std::string& path, GError** error) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, error);
  if (uri == nullptr) return "";
  std::string out = uri;
  g_free(uri);
  return out;
}

// Takes ownership of `error`, which must not be null: its message is copied before it is freed.
Status Failed(const char* what, GError* error) {
  Error e(Sprintf("%s: %s", what, error->message));
  g_error_free(error);
  return e;
}

bool ShowItems(const std::string& uri) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    Logf("reveal: no session bus: %s", error->message);
    g_error_free(error);
    return false;
  }
  const gchar* uris[] = {uri.c_str(), nullptr};
  // The call consumes the floating variant made for its arguments, so only the answer is
  // unreferenced below.
  GVariant* answer = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", "ShowItems",
      g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kShowItemsTimeoutMs, nullptr, &error);
  g_object_unref(bus);
  if (answer == nullptr) {
    Logf("reveal: no file manager answers: %s", error->message);
    g_error_free(error);
    return false;
  }
  g_variant_unref(answer);
  return true;
}

}  // namespace

Status RevealFile(const std::string& path) {
  GError* error = nullptr;
  std::string uri = Uri(path, &error);
  if (uri.empty()) return Failed("reveal", error);
  if (ShowItems(uri)) return Ok();
  std::string folder = Uri(std::filesystem::path(path).parent_path().string(), &error);
  if (folder.empty()) return Failed("reveal", error);
  // GIO's default handler for folders; no shell is involved.
  if (!g_app_info_launch_default_for_uri(folder.c_str(), nullptr, &error)) return Failed("reveal", error);
  return Ok();
}

}  // namespace orvy::platform
