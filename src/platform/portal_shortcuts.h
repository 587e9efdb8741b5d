// The global keys of a Wayland session through the desktop portal's GlobalShortcuts
// (org.freedesktop.portal.GlobalShortcuts): each binding is a shortcut with a stable id (its
// name, "push-to-talk"...), offered with the chord as its preferred trigger; the desktop
// shows its own dialog where the user confirms it or picks another, and reports the
// shortcut's Activated and Deactivated as the chord going down and up.
//
// Threads: one thread of the binder's own talks to the portal and runs the callbacks.
// bind and Hotkey::stop only change the wanted set and wake it; it binds anew (a new portal
// session with every wanted shortcut) only when a wanted shortcut is not bound with that
// trigger yet, so the rebinding of an unchanged chord (push-to-talk is bound anew on every
// update) costs no dialog. A failure to bind is logged, not returned: the desktop may keep
// its dialog open for as long as the user likes.
//
// Locks: mu_ (the wanted set, the task flag, the quit flag) is a leaf; each binding's own
// call lock is held while its callback runs and while it is stopped, so no callback runs
// after its stop has returned (a callback must not stop its own binding).
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media/audio/chord_binder.h"

namespace orvy::platform {

inline constexpr const char* kShortcutsPortal = "org.freedesktop.portal.GlobalShortcuts";

// The chord's trigger in the desktop shortcut format ("CTRL+SHIFT+space"): the
// modifiers, then one other key by its keysym name; empty when the chord has no such form
// (two plain keys, mouse buttons, keys without a keysym here).
std::string PreferredTrigger(const std::vector<std::string>& names);

class PortalShortcuts final : public media::ChordBinder, public std::enable_shared_from_this<PortalShortcuts> {
 public:
  static std::shared_ptr<PortalShortcuts> Make();
  ~PortalShortcuts() override;

  Result<media::Hotkey> bind(const std::string& what, const std::string& chord, std::function<void(bool)> fn) override;

  // Tests: waits until the binder's thread has acted on every change made before it; the
  // ids and triggers bound then.
  std::vector<std::pair<std::string, std::string>> Settle();

 private:
  struct Binding {
    std::string id, trigger;
    std::mutex call_mu;
    bool live = true;  // under call_mu
    std::function<void(bool)> fn;
  };

  PortalShortcuts() = default;
  void Run();
  void Sync(class PortalBus& bus);
  void Press(const std::string& session, const std::string& id, bool down);
  void Unbind(uint64_t serial);

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, std::shared_ptr<Binding>> wanted_;     // under mu_, by serial
  uint64_t next_serial_ = 0;                                // under mu_
  uint64_t changes_ = 0, synced_ = 0;                       // under mu_
  bool quit_ = false;                                       // under mu_
  PortalBus* bus_ = nullptr;                                // under mu_ for Wake; the thread's own
  std::vector<std::pair<std::string, std::string>> bound_;  // under mu_
  std::string session_;                                     // the thread's
  std::thread thread_;
};

}  // namespace orvy::platform
