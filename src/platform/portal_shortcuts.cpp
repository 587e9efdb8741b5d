/*
 * Turns bindings into portal shortcuts and the portal's signals back into callbacks. bind and
 * Unbind edit wanted_ and raise changes_; Run compares that with synced_ and calls Sync, which
 * opens a new portal session when a wanted pair of id and trigger is not in bound_. Activated and
 * Deactivated reach Press whenever the bus is iterated, in Wait or inside one of Sync's requests.
 * Run therefore releases mu_ around both, since Press takes it too.
 */
#include "platform/portal_shortcuts.h"

#include <algorithm>
#include <map>
#include <set>

#include "common/log.h"
#include "platform/capture/portal_screencast.h"
#include "platform/portal_bus.h"

namespace orvy::platform {

namespace {

const std::map<std::string, std::string>& Modifiers() {
  static const std::map<std::string, std::string> m = {
      {"Left Control", "CTRL"}, {"Right Control", "CTRL"}, {"Left Shift", "SHIFT"},  {"Right Shift", "SHIFT"},
      {"Left Option", "ALT"},   {"Right Option", "ALT"},   {"Left Command", "LOGO"}, {"Right Command", "LOGO"},
  };
  return m;
}

// Key names to keysym names; letters, digits and F keys are worked out below.
const std::map<std::string, std::string>& Keysyms() {
  static const std::map<std::string, std::string> m = {
      {"Left Control", "Control_L"},
      {"Right Control", "Control_R"},
      {"Left Shift", "Shift_L"},
      {"Right Shift", "Shift_R"},
      {"Left Option", "Alt_L"},
      {"Right Option", "Alt_R"},
      {"Left Command", "Super_L"},
      {"Right Command", "Super_R"},
      {"Space", "space"},
      {"Enter", "Return"},
      {"Tab", "Tab"},
      {"Escape", "Escape"},
      {"Backspace", "BackSpace"},
      {"Delete", "Delete"},
      {"Home", "Home"},
      {"End", "End"},
      {"Page Up", "Page_Up"},
      {"Page Down", "Page_Down"},
      {"Left", "Left"},
      {"Right", "Right"},
      {"Up", "Up"},
      {"Down", "Down"},
      {"-", "minus"},
      {"=", "equal"},
      {"[", "bracketleft"},
      {"]", "bracketright"},
      {";", "semicolon"},
      {"'", "apostrophe"},
      {",", "comma"},
      {".", "period"},
      {"/", "slash"},
      {"\\", "backslash"},
      {"`", "grave"},
      {"Num Enter", "KP_Enter"},
      {"Num +", "KP_Add"},
      {"Num -", "KP_Subtract"},
      {"Num *", "KP_Multiply"},
      {"Num /", "KP_Divide"},
      {"Num .", "KP_Decimal"},
  };
  return m;
}

// Letters become lower case, digits stay, and F with one or two digits passes unchanged: "A" gives
// "a", "F5" gives "F5", "Num 7" gives "KP_7". A name found nowhere gives an empty string, which
// makes PreferredTrigger give up.
std::string Keysym(const std::string& name) {
  if (name.size() == 1 && name[0] >= 'A' && name[0] <= 'Z') return std::string(1, char(name[0] - 'A' + 'a'));
  if (name.size() == 1 && name[0] >= '0' && name[0] <= '9') return name;
  if (name.size() >= 2 && name.size() <= 3 && name[0] == 'F' &&
      std::all_of(name.begin() + 1, name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return name;
  }
  if (name.size() == 5 && name.rfind("Num ", 0) == 0 && name[4] >= '0' && name[4] <= '9') {
    return std::string("KP_") + name[4];
  }
  auto it = Keysyms().find(name);
  return it == Keysyms().end() ? std::string() : it->second;
}

std::vector<std::string> SplitChord(const std::string& chord) {
  std::vector<std::string> names;
  size_t at = 0;
  while (at <= chord.size()) {
    // The separator includes its spaces, so a last key "Num +" stays whole. "Left Control + Space"
    // is cut at 12, the next part runs from 15 to 20, and at becomes 23, past the end.
    size_t end = chord.find(" + ", at);
    if (end == std::string::npos) end = chord.size();
    std::string part = chord.substr(at, end - at);
    // In a blank part both searches find nothing: this erase empties it, and in the next one npos
    // + 1 wraps to 0.
    part.erase(0, part.find_first_not_of(" \t"));
    part.erase(part.find_last_not_of(" \t") + 1);
    if (!part.empty()) names.push_back(part);
    at = end + 3;
  }
  return names;
}

std::string Description(const std::string& id) {
  static const std::map<std::string, std::string> m = {
      {"push-to-talk", "Push to talk"},   {"mute", "Mute"},        {"deafen", "Deafen"},
      {"mute-deafen", "Mute and deafen"}, {"war-cry", "Dada key"},
  };
  auto it = m.find(id);
  return it == m.end() ? id : it->second;
}

}  // namespace

std::string PreferredTrigger(const std::vector<std::string>& names) {
  std::vector<std::string> mods;
  std::string key;
  for (const std::string& n : names) {
    auto mod = Modifiers().find(n);
    if (mod != Modifiers().end()) {
      // A repeated modifier is added once: Left Control, Right Control and Space give
      // "CTRL+space".
      if (std::find(mods.begin(), mods.end(), mod->second) == mods.end()) mods.push_back(mod->second);
      continue;
    }
    if (!key.empty()) return {};  // two plain keys: no trigger has that form
    key = Keysym(n);
    if (key.empty()) return {};
  }
  if (key.empty()) {
    // Modifiers alone: the last of them is the key itself.
    if (names.empty()) return {};
    key = Keysym(names.back());
    // Left Control and Left Shift give "CTRL+Shift_L". The lookup cannot throw, since an empty key
    // means that every name was a modifier.
    mods.erase(std::remove(mods.begin(), mods.end(), Modifiers().at(names.back())), mods.end());
  }
  std::string out;
  for (const std::string& m : mods) out += m + "+";
  return out + key;
}

std::shared_ptr<PortalShortcuts> PortalShortcuts::Make() {
  std::shared_ptr<PortalShortcuts> made(new PortalShortcuts());
  // The thread gets a raw pointer: a shared one would keep the object alive, and the destructor
  // that ends the thread would never run.
  made->thread_ = std::thread([raw = made.get()] { raw->Run(); });
  return made;
}

PortalShortcuts::~PortalShortcuts() {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
    // A dialog the desktop still shows does not hold the shutdown up.
    if (bus_) bus_->Abort();
  }
  cv_.notify_all();
  // The thread must end before the members it uses. The last owner must not let go inside a
  // callback, where the thread would join itself.
  if (thread_.joinable()) thread_.join();
}

Result<media::Hotkey> PortalShortcuts::bind(const std::string& what, const std::string& chord,
                                            std::function<void(bool)> fn) {
  auto b = std::make_shared<Binding>();
  b->id = what;
  b->trigger = PreferredTrigger(SplitChord(chord));
  b->fn = std::move(fn);
  uint64_t serial = 0;
  {
    std::lock_guard lock(mu_);
    // The set is keyed by serial, not id, so a new binding of "mute" can stand beside an old one
    // not yet stopped.
    serial = next_serial_++;
    wanted_[serial] = b;
    ++changes_;
    if (bus_) bus_->Wake();
  }
  std::weak_ptr<PortalShortcuts> weak = weak_from_this();
  auto once = std::make_shared<std::once_flag>();
  return media::Hotkey([weak, b, serial, once] {
    std::call_once(*once, [&] {
      {
        // Press may already hold a copy of this binding, so leaving wanted_ is not enough: taking
        // call_mu waits for a running callback, and live stops later ones.
        std::lock_guard call(b->call_mu);
        b->live = false;
      }
      if (auto self = weak.lock()) self->Unbind(serial);
    });
  });
}

void PortalShortcuts::Unbind(uint64_t serial) {
  std::lock_guard lock(mu_);
  wanted_.erase(serial);
  ++changes_;
  if (bus_) bus_->Wake();
}

std::vector<std::pair<std::string, std::string>> PortalShortcuts::Settle() {
  std::unique_lock lock(mu_);
  // Changes made after this point need not be synced. A failed Sync counts as acted on, so the
  // list may lack wanted shortcuts.
  const uint64_t target = changes_;
  cv_.wait(lock, [&] { return synced_ >= target || quit_; });
  return bound_;
}

void PortalShortcuts::Run() {
  auto connected = PortalBus::Connect();
  std::unique_ptr<PortalBus> bus = connected.ok() ? std::move(*connected) : nullptr;
  if (!bus) LogLine("keys: no session bus for the desktop's shortcuts: " + connected.error().text());
  if (bus) {
    auto listen = [this, &bus](const char* signal, bool down) {
      bus->Listen(kShortcutsPortal, signal, [this, down](GVariant* params) {
        if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(osta{sv})"))) return;
        const gchar* session = nullptr;
        const gchar* id = nullptr;
        g_variant_get(params, "(&o&st@a{sv})", &session, &id, nullptr, nullptr);
        Press(session, id, down);
      });
    };
    listen("Activated", true);
    listen("Deactivated", false);
  }
  std::unique_lock lock(mu_);
  bus_ = bus.get();
  for (;;) {
    if (quit_) break;
    const uint64_t seen = changes_;
    if (seen != synced_) {
      lock.unlock();
      if (bus) Sync(*bus);
      lock.lock();
      // Takes the count read before Sync, not the current one: if seen was 4 and a bind made it 5
      // meanwhile, synced_ becomes 4 and the loop syncs again.
      synced_ = seen;
      cv_.notify_all();
      continue;
    }
    if (!bus) {
      cv_.wait(lock, [&] { return quit_ || changes_ != synced_; });
      continue;
    }
    lock.unlock();
    bus->Wait();
    lock.lock();
  }
  // Cleared under mu_ before bus is destroyed at the end of the function, so bind and Unbind
  // cannot wake a dead one.
  bus_ = nullptr;
}

void PortalShortcuts::Sync(PortalBus& bus) {
  std::map<std::string, std::string> want;
  std::set<std::pair<std::string, std::string>> have;
  {
    std::lock_guard lock(mu_);
    // Serials ascend, so of two bindings with one id the newer trigger wins: "mute" as serial 3
    // with "CTRL+a" and as 7 with "CTRL+b" asks for "CTRL+b".
    for (auto& [serial, b] : wanted_) want[b->id] = b->trigger;
    have.insert(bound_.begin(), bound_.end());
  }
  // Only a shortcut not yet bound with its trigger needs the desktop; one no longer wanted
  // just goes unheard until the next binding.
  if (std::all_of(want.begin(), want.end(), [&](const auto& w) { return have.count(w) > 0; })) return;

  if (!session_.empty()) {
    g_dbus_connection_call(bus.connection(), kPortalName, session_.c_str(), "org.freedesktop.portal.Session", "Close",
                           nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    // An empty session_ matches no session the portal names, so Press drops what arrives until the
    // new session is bound.
    session_.clear();
  }
  // Request draws a token of its own, so the first Sync uses "orvy1" for the session and "orvy2"
  // for the request.
  const std::string session_token = bus.Token();
  auto created = bus.Request(
      kShortcutsPortal, "CreateSession",
      [&](GVariant* token) {
        GVariantBuilder o;
        g_variant_builder_init(&o, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add_value(&o, token);
        g_variant_builder_add(&o, "{sv}", "session_handle_token", g_variant_new_string(session_token.c_str()));
        return g_variant_new("(a{sv})", &o);
      },
      std::chrono::seconds(25));
  const gchar* handle = nullptr;
  // The handle must be a valid object path because it goes into an "o" value below.
  if (!created.ok() || !g_variant_lookup(created->get(), "session_handle", "&s", &handle) || handle == nullptr ||
      !g_variant_is_object_path(handle)) {
    LogLine("keys: the desktop gave no shortcuts session: " +
            (created.ok() ? std::string("no session named") : created.error().text()));
    return;
  }
  const std::string session = handle;
  auto bound = bus.Request(
      kShortcutsPortal, "BindShortcuts",
      [&](GVariant* token) {
        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
        for (const auto& [id, trigger] : want) {
          GVariantBuilder props;
          g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
          g_variant_builder_add(&props, "{sv}", "description", g_variant_new_string(Description(id).c_str()));
          if (!trigger.empty()) {
            g_variant_builder_add(&props, "{sv}", "preferred_trigger", g_variant_new_string(trigger.c_str()));
          }
          g_variant_builder_add(&list, "(sa{sv})", id.c_str(), &props);
        }
        GVariantBuilder o;
        g_variant_builder_init(&o, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add_value(&o, token);
        return g_variant_new("(oa(sa{sv})sa{sv})", session.c_str(), &list, "", &o);
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(kPickWait));
  if (!bound.ok()) {
    LogLine("keys: the desktop did not bind the keys: " + bound.error().text());
    return;
  }
  session_ = session;
  std::lock_guard lock(mu_);
  // Records the triggers asked for, not the keys the user may have picked, because the next Sync
  // compares this with what is wanted.
  bound_.assign(want.begin(), want.end());
}

void PortalShortcuts::Press(const std::string& session, const std::string& id, bool down) {
  if (session != session_) return;  // an older session's, closed already
  // The bindings are copied out so that callbacks run without mu_ and may call bind; the shared
  // pointers keep alive one that is removed meanwhile.
  std::vector<std::shared_ptr<Binding>> now;
  {
    std::lock_guard lock(mu_);
    for (auto& [serial, b] : wanted_) {
      if (b->id == id) now.push_back(b);
    }
  }
  for (auto& b : now) {
    std::lock_guard call(b->call_mu);
    if (b->live) b->fn(down);
  }
}

}  // namespace orvy::platform
