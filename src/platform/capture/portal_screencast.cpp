/*
 * Gets a screen or window stream from the desktop portal in one blocking run of D-Bus requests.
 * The session must exist before sources are selected, the selection before the start, and the
 * start before the PipeWire connection is asked for, since each step names the session made by the
 * first. A cast object takes over the bus and session as soon as the session is known and gathers
 * the node, size, token and descriptor, so dropping it on a failure undoes what was reached. A
 * cancel from outside aborts the wait in progress.
 */
#include "platform/capture/portal_screencast.h"

#include <gio/gunixfdlist.h>
#include <unistd.h>

#include "platform/portal_bus.h"

namespace orvy::platform {

namespace {

constexpr const char* kScreenCast = kScreenCastPortal;
// Bounds the requests that need no answer from the user; Start has the longer kPickWait instead.
constexpr auto kQuickWait = std::chrono::seconds(25);

// The portal's source types and cursor modes.
constexpr guint32 kMonitor = 1, kWindow = 2;
constexpr guint32 kCursorHidden = 1, kCursorEmbedded = 2;
// Kept while this program runs, where the portal knows persistence (version 4): the tokens
// live in memory only, and a grant "until revoked" would leave the desktop's permission
// store an entry per share that no later run could use.
constexpr guint32 kPersistWhileRunning = 1;

// Owns the bus, the session and, until it is taken, the PipeWire descriptor. StartPortalCast fills
// the fields step by step, so a half-filled cast must also be destructible: remote_ is -1 until
// there is a descriptor.
class Cast final : public PortalCast {
 public:
  Cast(std::unique_ptr<PortalBus> bus, std::string session) : bus_(std::move(bus)), session_(std::move(session)) {}
  // The body runs before bus_ is destroyed, so the connection is still there for the Close call.
  // The call waits at most 2000 ms and its outcome is ignored.
  ~Cast() override {
    if (remote_ >= 0) close(remote_);
    if (!session_.empty()) {
      // Closing the connection ends the session too; saying so first is polite and quick.
      g_dbus_connection_call_sync(bus_->connection(), kPortalName, session_.c_str(), "org.freedesktop.portal.Session",
                                  "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    }
  }

  // Leaves -1 behind, so the destructor does not close a descriptor the caller now owns.
  int TakeRemote() override { return std::exchange(remote_, -1); }
  uint32_t node() const override { return node_; }
  int32_t width() const override { return width_; }
  int32_t height() const override { return height_; }
  const std::string& restore_token() const override { return token_; }

  std::unique_ptr<PortalBus> bus_;
  std::string session_;
  int remote_ = -1;
  uint32_t node_ = 0;
  int32_t width_ = 0, height_ = 0;
  std::string token_;
};

// Aborts the bus's waits when the caller cancels, until it is dropped.
class CancelWatch {
 public:
  // Captures the bus object itself, not the unique_ptr holding it, so the reference stays good
  // when ownership moves into the cast.
  CancelWatch(const CancelPtr& cancel, PortalBus& bus) : cancel_(cancel) {
    if (cancel_) id_ = cancel_->OnCancel([&bus] { bus.Abort(); });
  }
  ~CancelWatch() {
    if (cancel_) cancel_->Forget(id_);
  }
  CancelWatch(const CancelWatch&) = delete;
  CancelWatch& operator=(const CancelWatch&) = delete;
  // Asks the signal rather than noting that the callback ran, so it is also right between waits.
  bool fired() const { return cancel_ && cancel_->canceled(); }

 private:
  CancelPtr cancel_;
  uint64_t id_ = 0;
};

// Copies the string out, because "&s" only borrows it from the dictionary. A null dictionary, a
// missing key or a value of another type all give an empty string.
std::string Text(GVariant* dict, const char* key) {
  const gchar* s = nullptr;
  if (dict != nullptr && g_variant_lookup(dict, key, "&s", &s) && s != nullptr) return s;
  return {};
}

}  // namespace

Result<std::unique_ptr<PortalCast>> StartPortalCast(const CastRequest& request, const CancelPtr& cancel) {
  if (cancel && cancel->canceled()) return CancelSignal::Canceled();
  auto connected = PortalBus::Connect();
  if (!connected.ok()) return connected.error();
  std::unique_ptr<PortalBus> bus = std::move(*connected);
  // The cast takes the bus; both are declared before the watch, which is forgotten before
  // either goes.
  std::unique_ptr<Cast> cast;
  CancelWatch watch(cancel, *bus);
  // A wait the caller ended is its cancel, whatever the bus made of it.
  auto failed = [&](const Error& error, const char* context) -> Error {
    if (watch.fired() || error.is(ErrorKind::canceled)) return CancelSignal::Canceled();
    return context ? error.wrap(context) : error;
  };
  const uint32_t version = bus->Version(kScreenCast);
  if (version == 0) return Error("the desktop has no screen cast portal");
  const auto quick = std::chrono::duration_cast<std::chrono::milliseconds>(kQuickWait);

  // Names the session to be made; it is separate from the token entry that Request hands to the
  // lambda for the request itself.
  const std::string session_token = bus->Token();
  auto created = bus->Request(
      kScreenCast, "CreateSession",
      [&](GVariant* token) {
        GVariantBuilder o;
        g_variant_builder_init(&o, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add_value(&o, token);
        g_variant_builder_add(&o, "{sv}", "session_handle_token", g_variant_new_string(session_token.c_str()));
        return g_variant_new("(a{sv})", &o);
      },
      quick);
  if (!created.ok()) return failed(created.error(), "screen cast session");
  std::string session = Text(created->get(), "session_handle");
  // The path goes into later "o" arguments, and GLib refuses to build a variant from a malformed
  // one, so it is checked here first.
  if (session.empty() || !g_variant_is_object_path(session.c_str())) {
    return Error("screen cast session: the portal named no session");
  }
  // The session closes with the cast, on every way out from here.
  cast = std::make_unique<Cast>(std::move(bus), session);
  // The local bus pointer is empty after the move, so the remaining steps reach the bus through
  // the cast.
  PortalBus& b = *cast->bus_;

  const guint32 type = request.window ? kWindow : kMonitor;
  Variant types = b.Property(kScreenCast, "AvailableSourceTypes");
  // Refuses only on a clear no: with 1 (screens) on offer, a window request gives 1 & 2 = 0 and
  // fails. When the property cannot be read, the portal decides in SelectSources.
  if (types && g_variant_is_of_type(types.get(), G_VARIANT_TYPE_UINT32) &&
      (g_variant_get_uint32(types.get()) & type) == 0) {
    return Error(request.window ? "the desktop cannot share a window" : "the desktop cannot share a screen");
  }
  // The pointer drawn into the pictures, as on X11; a portal that cannot leaves it out.
  guint32 cursor = 0;
  if (version >= 2) {
    Variant modes = b.Property(kScreenCast, "AvailableCursorModes");
    if (modes && g_variant_is_of_type(modes.get(), G_VARIANT_TYPE_UINT32)) {
      guint32 m = g_variant_get_uint32(modes.get());
      // Modes 3 offers both and picks 2, embedded; modes 1 picks 1, hidden; modes 4 picks 0, which
      // leaves the option out of the request.
      cursor = (m & kCursorEmbedded) ? kCursorEmbedded : (m & kCursorHidden) ? kCursorHidden : 0;
    }
  }
  auto selected = b.Request(
      kScreenCast, "SelectSources",
      [&](GVariant* token) {
        GVariantBuilder o;
        g_variant_builder_init(&o, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add_value(&o, token);
        g_variant_builder_add(&o, "{sv}", "types", g_variant_new_uint32(type));
        g_variant_builder_add(&o, "{sv}", "multiple", g_variant_new_boolean(FALSE));
        if (cursor != 0) g_variant_builder_add(&o, "{sv}", "cursor_mode", g_variant_new_uint32(cursor));
        // Below version 4 a restore token from the caller is not sent.
        if (version >= 4) {
          g_variant_builder_add(&o, "{sv}", "persist_mode", g_variant_new_uint32(kPersistWhileRunning));
          if (!request.restore_token.empty()) {
            g_variant_builder_add(&o, "{sv}", "restore_token", g_variant_new_string(request.restore_token.c_str()));
          }
        }
        return g_variant_new("(oa{sv})", session.c_str(), &o);
      },
      quick);
  if (!selected.ok()) return failed(selected.error(), "screen cast");

  auto started = b.Request(
      kScreenCast, "Start",
      [&](GVariant* token) {
        GVariantBuilder o;
        g_variant_builder_init(&o, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add_value(&o, token);
        return g_variant_new("(osa{sv})", session.c_str(), "", &o);
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(kPickWait));
  if (!started.ok()) return failed(started.error(), "screen cast");
  GVariant* streams = g_variant_lookup_value(started->get(), "streams", G_VARIANT_TYPE("a(ua{sv})"));
  if (streams == nullptr || g_variant_n_children(streams) == 0) {
    if (streams) g_variant_unref(streams);
    return Error("screen cast: the portal gave no stream");
  }
  // One source was asked for, so the first stream is the one used. "@a{sv}" returns a reference of
  // its own, which is why props outlives streams and needs its own unref.
  GVariant* props = nullptr;
  g_variant_get_child(streams, 0, "(u@a{sv})", &cast->node_, &props);
  g_variant_unref(streams);
  gint32 w = 0, h = 0;
  // The size is optional: unless both sides are positive, width and height stay 0 for "not told".
  if (g_variant_lookup(props, "size", "(ii)", &w, &h) && w > 0 && h > 0) {
    cast->width_ = w;
    cast->height_ = h;
  }
  g_variant_unref(props);
  cast->token_ = Text(started->get(), "restore_token");

  GUnixFDList* fds = nullptr;
  GVariantBuilder none;
  g_variant_builder_init(&none, G_VARIANT_TYPE_VARDICT);
  auto remote =
      b.Call(kScreenCast, "OpenPipeWireRemote", g_variant_new("(oa{sv})", session.c_str(), &none), "(h)", &fds);
  if (!remote.ok()) return failed(remote.error(), "screen cast: the PipeWire connection");
  // The reply holds an index into the descriptor list that came with the message, not a
  // descriptor.
  gint32 index = -1;
  g_variant_get(remote->get(), "(h)", &index);
  GError* error = nullptr;
  // The list returns a duplicate, so the descriptor stays open after the list is released and is
  // ours to close.
  int fd = fds != nullptr ? g_unix_fd_list_get(fds, index, &error) : -1;
  if (fds) g_object_unref(fds);
  if (fd < 0) {
    g_clear_error(&error);
    return Error("screen cast: the portal gave no PipeWire connection");
  }
  cast->remote_ = fd;
  // Catches a cancel that came too late to break a wait; returning here drops the cast, which
  // closes the descriptor and the session.
  if (watch.fired()) return CancelSignal::Canceled();
  return std::unique_ptr<PortalCast>(std::move(cast));
}

}  // namespace orvy::platform
