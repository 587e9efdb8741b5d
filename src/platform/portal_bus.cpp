/*
 * Carries calls and signals between the program and the portal over one D-Bus connection and one
 * GLib main context. Subscriptions are made with that context as the thread's default, so signals
 * queue there until a method iterates it. Request builds on Call: it subscribes, calls, then
 * iterates until OnResponse fills a Response on its stack, the timer fires or Abort is seen.
 * Handlers given to Listen go through OnSignal and stay subscribed until the destructor.
 */
#include "platform/portal_bus.h"

#include <gio/gunixfdlist.h>

#include "platform/private_bus.h"

namespace orvy::platform {

namespace {

// Bounds the portal's direct reply to a call; the time a user takes over a dialog is bounded by
// Request's own wait.
constexpr int kCallTimeoutMs = 25'000;

std::string TextOf(GError* error) { return TakeErrorText(error, "the desktop portal failed"); }

// A timer on the context that sets *flag when the wait is over, and wakes an iteration that
// waits; the caller destroys and unrefs it.
GSource* TimeoutFlag(GMainContext* ctx, std::chrono::milliseconds wait, bool* flag) {
  GSource* timer = g_timeout_source_new(static_cast<guint>(wait.count()));
  // The flag can be a plain bool because the callback runs on the thread that iterates the
  // context. It must outlive the source.
  g_source_set_callback(
      timer,
      [](gpointer f) -> gboolean {
        *static_cast<bool*>(f) = true;
        return G_SOURCE_REMOVE;
      },
      flag, nullptr);
  g_source_attach(timer, ctx);
  return timer;
}

// The request object's path for a token: the sender's unique name without its colon, dots
// as underscores.
std::string RequestPath(GDBusConnection* conn, const std::string& token) {
  std::string sender = g_dbus_connection_get_unique_name(conn);
  if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
  for (char& c : sender) {
    if (c == '.') c = '_';
  }
  // For the sender ":1.42" and the token "orvy3" this gives
  // "/org/freedesktop/portal/desktop/request/1_42/orvy3".
  return std::string(kPortalPath) + "/request/" + sender + "/" + token;
}

struct Response {
  bool done = false;
  guint32 code = 2;
  Variant results;
};

void OnResponse(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                gpointer data) {
  auto* r = static_cast<Response*>(data);
  // Only the first well-formed answer counts; one of another shape is dropped and the wait goes
  // on.
  if (r->done || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) return;
  GVariant* results = nullptr;
  g_variant_get(params, "(u@a{sv})", &r->code, &results);
  r->results.reset(results);
  r->done = true;
}

void OnSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
              gpointer data) {
  (*static_cast<std::function<void(GVariant*)>*>(data))(params);
}

}  // namespace

Result<std::unique_ptr<PortalBus>> PortalBus::Connect() {
  Result<GDBusConnection*> conn = ConnectPrivateBus(G_BUS_TYPE_SESSION);
  if (!conn.ok()) return conn.error();
  return std::unique_ptr<PortalBus>(new PortalBus(*conn, g_main_context_new()));
}

PortalBus::~PortalBus() {
  // Unsubscribing comes first so that no new signals queue. The functions in listeners_ are
  // destroyed only after this body, so they outlive the drain below.
  for (guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(conn_, id);
  g_dbus_connection_close_sync(conn_, nullptr, nullptr);
  g_object_unref(conn_);
  // Handlers that were queued for the context go with it.
  while (g_main_context_iteration(ctx_, FALSE)) {
  }
  g_main_context_unref(ctx_);
}

std::string PortalBus::Token() { return "orvy" + std::to_string(++next_token_); }

Variant PortalBus::Property(const char* iface, const char* name) {
  GError* error = nullptr;
  GVariant* got = g_dbus_connection_call_sync(conn_, kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
                                              g_variant_new("(ss)", iface, name), G_VARIANT_TYPE("(v)"),
                                              G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (got == nullptr) {
    g_clear_error(&error);
    return nullptr;
  }
  GVariant* value = nullptr;
  g_variant_get(got, "(v)", &value);
  g_variant_unref(got);
  return Variant(value);
}

uint32_t PortalBus::Version(const char* iface) {
  Variant v = Property(iface, "version");
  if (!v || !g_variant_is_of_type(v.get(), G_VARIANT_TYPE_UINT32)) return 0;
  return g_variant_get_uint32(v.get());
}

Result<Variant> PortalBus::Call(const char* iface, const char* method, GVariant* args, const char* reply_type,
                                GUnixFDList** fds_out) {
  GError* error = nullptr;
  // The call consumes a floating args, so callers pass a fresh g_variant_new and do not free it.
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(conn_, kPortalName, kPortalPath, iface, method, args,
                                                                  G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE,
                                                                  kCallTimeoutMs, nullptr, fds_out, nullptr, &error);
  if (reply == nullptr) return Error(TextOf(error));
  return Variant(reply);
}

Result<Variant> PortalBus::Request(const char* iface, const char* method, const ArgsFn& args,
                                   std::chrono::milliseconds wait) {
  const std::string token = Token();
  std::string path = RequestPath(conn_, token);
  // OnResponse writes through a pointer to this local, so each way out below unsubscribes first.
  Response response;
  auto subscribe = [&](const std::string& at) {
    g_main_context_push_thread_default(ctx_);
    guint id =
        g_dbus_connection_signal_subscribe(conn_, kPortalName, "org.freedesktop.portal.Request", "Response", at.c_str(),
                                           nullptr, G_DBUS_SIGNAL_FLAGS_NONE, OnResponse, &response, nullptr);
    g_main_context_pop_thread_default(ctx_);
    return id;
  };
  guint sub = subscribe(path);
  GVariant* option = g_variant_new("{sv}", "handle_token", g_variant_new_string(token.c_str()));
  Result<Variant> reply = Call(iface, method, args(option), "(o)");
  if (!reply.ok()) {
    g_dbus_connection_signal_unsubscribe(conn_, sub);
    return reply.error();
  }
  const gchar* handle = nullptr;
  g_variant_get(reply->get(), "(&o)", &handle);
  if (handle != nullptr && path != handle) {
    // A portal older than handle tokens names its own request object.
    g_dbus_connection_signal_unsubscribe(conn_, sub);
    path = handle;
    sub = subscribe(path);
  }
  bool timed_out = false;
  // Each iteration below blocks, so without this timer a silent portal would hold the loop for
  // good. Other signals and Wake end an iteration too, hence the new test of the flags each time.
  GSource* timer = TimeoutFlag(ctx_, wait, &timed_out);
  while (!response.done && !timed_out && !aborted_.load()) g_main_context_iteration(ctx_, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
  g_dbus_connection_signal_unsubscribe(conn_, sub);
  if (!response.done) {
    // Closes the desktop's dialog, if it still shows.
    g_dbus_connection_call(conn_, kPortalName, path.c_str(), "org.freedesktop.portal.Request", "Close", nullptr,
                           nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    return Error(std::string("the desktop portal did not answer ") + method);
  }
  // Code 0 is success, 1 the user's cancel and anything else a refusal; only the cancel gets its
  // own error kind here.
  if (response.code == 1) return Error("canceled", ErrorKind::canceled);
  if (response.code != 0) return Error(std::string("the desktop portal refused ") + method);
  if (!response.results) return Variant(g_variant_ref_sink(g_variant_new("a{sv}", nullptr)));
  return std::move(response.results);
}

void PortalBus::Listen(const char* iface, const char* signal, std::function<void(GVariant*)> fn) {
  // Held by pointer because the subscription keeps the function's address, which must not move
  // when the vector grows.
  listeners_.push_back(std::make_unique<std::function<void(GVariant*)>>(std::move(fn)));
  g_main_context_push_thread_default(ctx_);
  subscriptions_.push_back(g_dbus_connection_signal_subscribe(conn_, kPortalName, iface, signal, kPortalPath, nullptr,
                                                              G_DBUS_SIGNAL_FLAGS_NONE, OnSignal,
                                                              listeners_.back().get(), nullptr));
  g_main_context_pop_thread_default(ctx_);
}

void PortalBus::Pump(std::chrono::milliseconds wait) {
  if (wait.count() <= 0) {
    while (g_main_context_iteration(ctx_, FALSE)) {
    }
    return;
  }
  // The wait is an upper limit: the first event or a Wake ends the one blocking iteration, and
  // whatever else is due then runs without blocking.
  bool timed_out = false;
  GSource* timer = TimeoutFlag(ctx_, wait, &timed_out);
  g_main_context_iteration(ctx_, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
  while (g_main_context_iteration(ctx_, FALSE)) {
  }
}

void PortalBus::Wait() {
  g_main_context_iteration(ctx_, TRUE);
  while (g_main_context_iteration(ctx_, FALSE)) {
  }
}

// A wakeup sent while nobody iterates is kept and makes the next iteration return without
// blocking, so a Wake just before Wait is not lost.
void PortalBus::Wake() { g_main_context_wakeup(ctx_); }

void PortalBus::Abort() {
  // The flag is set before the wakeup, so a Request that wakes sees it. It is not cleared again:
  // later Requests still send their call, but then fail without waiting for the Response.
  aborted_.store(true);
  g_main_context_wakeup(ctx_);
}

}  // namespace orvy::platform
