#include "platform/awake.h"

#include <gio/gio.h>

#include <map>
#include <mutex>

#include "common/log.h"
#include "common/text.h"
#include "platform/private_bus.h"

namespace orvy::platform {

namespace {

constexpr int kCallTimeoutMs = 5000;
// The portal's and the session manager's flag for "idle": the session is not marked idle,
// so neither the blank screen nor the lock comes.
constexpr uint32_t kInhibitIdle = 8;
constexpr const char* kAppId = "se.quillmoor.orvy";
constexpr const char* kAppName = "Orvy";

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kGnome = "org.gnome.SessionManager";
constexpr const char* kScreenSaver = "org.freedesktop.ScreenSaver";

// What a service gave back for a hold: the portal's request object or a cookie.
struct Held {
  const char* service = nullptr;
  std::string handle;  // the portal's
  uint32_t cookie = 0;
};

class SessionInhibitor final : public AwakeInhibitor {
 public:
  ~SessionInhibitor() override {
    if (bus_ != nullptr) g_object_unref(bus_);
  }

  Result<uint32_t> Hold(const std::string& reason) override {
    std::lock_guard lock(mu_);
    if (std::string why; !Connect(&why)) return Error(why);
    std::string refusals;
    for (auto ask : {&SessionInhibitor::AskPortal, &SessionInhibitor::AskGnome, &SessionInhibitor::AskScreenSaver}) {
      Result<Held> held = (this->*ask)(reason);
      if (held.ok()) {
        uint32_t id = next_id_++;
        if (next_id_ == 0) next_id_ = 1;
        holds_.emplace(id, std::move(*held));
        return id;
      }
      refusals += (refusals.empty() ? "" : "; ") + held.error().text();
    }
    return Error("no service answered: " + refusals);
  }

  void Release(uint32_t id) override {
    std::lock_guard lock(mu_);
    auto it = holds_.find(id);
    if (it == holds_.end()) return;
    Held held = std::move(it->second);
    holds_.erase(it);
    if (bus_ == nullptr) return;
    GVariant* answer = nullptr;
    GError* error = nullptr;
    if (!held.handle.empty()) {
      answer = Call(kPortal, held.handle.c_str(), "org.freedesktop.portal.Request", "Close", nullptr, nullptr, &error);
    } else if (std::string_view(held.service) == kGnome) {
      answer = Call(kGnome, "/org/gnome/SessionManager", kGnome, "Uninhibit", g_variant_new("(u)", held.cookie),
                    nullptr, &error);
    } else {
      answer = Call(kScreenSaver, "/org/freedesktop/ScreenSaver", kScreenSaver, "UnInhibit",
                    g_variant_new("(u)", held.cookie), nullptr, &error);
    }
    // The service keeps the hold until we leave the bus; nothing else can be done.
    if (answer == nullptr) {
      Logf("awake: %s did not let the hold go: %s", held.service, TakeErrorText(error).c_str());
      return;
    }
    g_variant_unref(answer);
  }

 private:
  // A connection of our own rather than GIO's shared one, which ends the process when the
  // bus goes away. Made again when the bus dropped it.
  bool Connect(std::string* why) {
    if (bus_ != nullptr && !g_dbus_connection_is_closed(bus_)) return true;
    if (bus_ != nullptr) {
      g_object_unref(bus_);
      bus_ = nullptr;
      holds_.clear();  // the services dropped them with the connection
    }
    Result<GDBusConnection*> conn = ConnectPrivateBus(G_BUS_TYPE_SESSION);
    if (!conn.ok()) {
      *why = conn.error().text();
      return false;
    }
    bus_ = *conn;
    return true;
  }

  GVariant* Call(const char* service, const char* path, const char* iface, const char* method, GVariant* args,
                 const GVariantType* reply, GError** error) {
    return g_dbus_connection_call_sync(bus_, service, path, iface, method, args, reply, G_DBUS_CALL_FLAGS_NONE,
                                       kCallTimeoutMs, nullptr, error);
  }

  Result<Held> Answer(const char* service, GVariant* answer, GError* error) {
    if (answer == nullptr) return Error(std::string(service) + ": " + TakeErrorText(error));
    Held held;
    held.service = service;
    if (g_variant_is_of_type(answer, G_VARIANT_TYPE("(o)"))) {
      const gchar* handle = nullptr;
      g_variant_get(answer, "(&o)", &handle);
      held.handle = handle;
    } else {
      g_variant_get(answer, "(u)", &held.cookie);
    }
    g_variant_unref(answer);
    return held;
  }

  Result<Held> AskPortal(const std::string& reason) {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "reason", g_variant_new_string(reason.c_str()));
    GError* error = nullptr;
    // No parent window: the portal knows none of ours on X11 without an exported handle.
    GVariant* answer = Call(kPortal, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Inhibit", "Inhibit",
                            g_variant_new("(sua{sv})", "", kInhibitIdle, &options), G_VARIANT_TYPE("(o)"), &error);
    return Answer(kPortal, answer, error);
  }

  Result<Held> AskGnome(const std::string& reason) {
    GError* error = nullptr;
    GVariant* answer = Call(kGnome, "/org/gnome/SessionManager", kGnome, "Inhibit",
                            g_variant_new("(susu)", kAppId, 0u, reason.c_str(), kInhibitIdle), G_VARIANT_TYPE("(u)"),
                            &error);
    return Answer(kGnome, answer, error);
  }

  Result<Held> AskScreenSaver(const std::string& reason) {
    GError* error = nullptr;
    GVariant* answer = Call(kScreenSaver, "/org/freedesktop/ScreenSaver", kScreenSaver, "Inhibit",
                            g_variant_new("(ss)", kAppName, reason.c_str()), G_VARIANT_TYPE("(u)"), &error);
    return Answer(kScreenSaver, answer, error);
  }

  std::mutex mu_;  // guards every field; held across the bus calls, which wait 5 s at most
  GDBusConnection* bus_ = nullptr;
  uint32_t next_id_ = 1;
  std::map<uint32_t, Held> holds_;
};

}  // namespace

std::unique_ptr<AwakeInhibitor> NewSessionInhibitor() { return std::make_unique<SessionInhibitor>(); }

}  // namespace orvy::platform
