// InputHub: the process's one set of subscriptions to the native key listener. The
// listener runs while at least one subscription exists (a bound chord or a running
// recording) and stops with the last: listening to every key is key-logging power, so it
// never runs for nothing. Events reach the subscribers by key name; codes without a name
// end here. Nothing here writes a key to a log or an error.
//
// Locks: start_mu_ (running_, the start and stop of the tap) before the subscribers' lock
// (Subs::mu over the map and the next id), a leaf. Each subscription's own call lock is
// held while its callback runs and while it is stopped, so that no callback runs after its
// stop has returned; a callback therefore must not stop its own subscription nor take a
// lock its stopper may hold. Callbacks run on the tap's thread without start_mu_ or the
// subscribers' lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/result.h"
#include "media/audio/input_tap.h"

namespace orvy::media {

// The fixed errors callers compare with.
inline constexpr const char* kNoInputPermission = "input monitoring permission missing";
inline constexpr const char* kNoListener = "could not listen for the push-to-talk key";

class InputHub : public std::enable_shared_from_this<InputHub> {
 public:
  using KeyFn = std::function<void(const std::string& name, bool down)>;
  // Ends one subscription; the first call does it, the rest do nothing.
  using Unsubscribe = std::function<void()>;

  static std::shared_ptr<InputHub> Make(std::shared_ptr<InputTap> tap);
  ~InputHub();

  // Starts the tap when it is not running; kNoInputPermission (ErrorKind::input_permission)
  // or kNoListener, after which the tap stays off.
  Result<Unsubscribe> subscribe(KeyFn fn);
  // The tap runs now; how many subscriptions exist.
  bool running();
  size_t subscriptions();

 private:
  struct Sub {
    std::mutex call_mu;
    bool live = true;  // under call_mu
    KeyFn fn;
  };

  // Shared with the tap's callback, so that the listener's thread never holds the hub
  // itself (the hub's end stops the tap and waits for that thread).
  struct Subs {
    std::mutex mu;
    std::map<uint64_t, std::shared_ptr<Sub>> map;
    uint64_t next_id = 0;
  };

  explicit InputHub(std::shared_ptr<InputTap> tap) : tap_(std::move(tap)) {}
  static void event(Subs& subs, int code, bool down);
  void unsubscribe(uint64_t id);

  const std::shared_ptr<InputTap> tap_;
  const std::shared_ptr<Subs> subs_ = std::make_shared<Subs>();
  std::mutex start_mu_;
  bool running_ = false;  // under start_mu_
};

// One registered chord; stop ends it (idempotent).
class Hotkey {
 public:
  Hotkey() = default;
  explicit Hotkey(InputHub::Unsubscribe stop) : stop_(std::move(stop)) {}
  void stop() {
    if (stop_) stop_();
    stop_ = nullptr;
  }
  explicit operator bool() const { return static_cast<bool>(stop_); }

 private:
  InputHub::Unsubscribe stop_;
};

inline constexpr const char* kNoPTTKey = "no push-to-talk key is set";
// The chord's key names: kNoPTTKey for a chord without parts, "%q cannot be used on this
// computer, choose another key" for the first name that is not a key's.
Result<std::vector<std::string>> ChordKeys(const std::string& chord);
// The chord's state on every change: true when its last key goes down, false when the
// first goes up, in any press order. Errors: those of ChordKeys, or of subscribe.
Result<Hotkey> RegisterChord(InputHub& hub, const std::string& chord, std::function<void(bool)> fn);

}  // namespace orvy::media
