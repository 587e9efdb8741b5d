// A connection of our own to the desktop portal (org.freedesktop.portal.Desktop on the
// session bus) and its request pattern: a method answers at once with a request object,
// and the result comes later as that object's Response signal. The signal is listened to
// before the call, at the path the handle token makes, so an answer that comes before the
// method's own reply is not missed.
//
// Threads: one thread at a time uses a PortalBus; its signal handlers run only inside its
// own calls (Request, Pump), on the caller's thread. The connection is private: closing it
// (the destructor) makes the portal close every session that belongs to it.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"

namespace orvy::platform {

inline constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";

// Owns a GVariant reference.
struct VariantFree {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantFree>;

class PortalBus {
 public:
  static Result<std::unique_ptr<PortalBus>> Connect();
  ~PortalBus();
  PortalBus(const PortalBus&) = delete;
  PortalBus& operator=(const PortalBus&) = delete;

  // A portal interface's "version" property; 0 when the interface is not there.
  uint32_t Version(const char* iface);
  // A property of an interface of the portal's object, or none.
  Variant Property(const char* iface, const char* name);

  // A plain method call; the error's text is the bus's message.
  Result<Variant> Call(const char* iface, const char* method, GVariant* args, const char* reply_type,
                       GUnixFDList** fds_out = nullptr);

  // Calls a request method: `args` gets the options dictionary's handle token through
  // `token_option`, which it adds to its own options. Waits up to `wait` for the
  // Response: its results (a{sv}), "canceled" for the user's cancel, an error else.
  using ArgsFn = std::function<GVariant*(GVariant* token_option)>;
  Result<Variant> Request(const char* iface, const char* method, const ArgsFn& args, std::chrono::milliseconds wait);

  // A handle token unique within this connection.
  std::string Token();

  // Listens to a signal of the portal's object; `fn` gets its parameters and runs inside
  // Pump (or a request's wait) on the caller's thread.
  void Listen(const char* iface, const char* signal, std::function<void(GVariant*)> fn);
  // Runs the signal handlers that are due; with `wait`, waits that long for one.
  void Pump(std::chrono::milliseconds wait = std::chrono::milliseconds(0));
  // Waits for a signal or a Wake, and runs what is due.
  void Wait();
  // Ends a Wait; any thread.
  void Wake();
  // Ends a request's wait, now and from now on, as if the portal did not answer; any thread.
  void Abort();

  GDBusConnection* connection() const { return conn_; }

 private:
  PortalBus(GDBusConnection* conn, GMainContext* ctx) : conn_(conn), ctx_(ctx) {}

  GDBusConnection* conn_;
  GMainContext* ctx_;
  std::atomic<bool> aborted_{false};
  unsigned next_token_ = 0;
  std::vector<guint> subscriptions_;
  std::vector<std::unique_ptr<std::function<void(GVariant*)>>> listeners_;
};

}  // namespace orvy::platform
