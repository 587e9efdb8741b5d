// The desktop's notifications: posting one, and hearing of its click. On Linux the session
// bus's notification server (org.freedesktop.Notifications) shows them; there is no
// permission question to ask.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace orvy::platform {

class Notifier {
 public:
  struct Callbacks {
    // The user clicked a notification (its default action); the texts given to its Post.
    // Comes on the notifier's own thread; must return soon.
    std::function<void(const std::string& channel, const std::string& thread)> clicked;
    // A post failed after Post returned (the server's or the bus's error text).
    std::function<void(const std::string& text)> failed;
  };
  virtual ~Notifier() = default;
  // 1 when notifications can be posted from now on, else 0. Once, before any Post.
  virtual int Start() = 0;
  // Returns at once; a failure comes through `failed`. Texts that are not UTF-8 are sent
  // empty.
  virtual void Post(const std::string& title, const std::string& body, const std::string& channel,
                    const std::string& thread) = 0;
};

using NotifierFactory = std::function<std::unique_ptr<Notifier>(Notifier::Callbacks callbacks)>;

// The session bus's notification server through libnotify, on a GLib loop thread of its own.
std::unique_ptr<Notifier> NewDesktopNotifier(Notifier::Callbacks callbacks);

}  // namespace orvy::platform
