/*
 * Turns key codes from one shared tap into named events for the subscribers, and chords into
 * on/off callbacks. The first subscribe starts the tap and removing the last entry stops it, both
 * under start_mu_, so a new subscriber cannot slip in between the empty check and the stop. A stop
 * closure clears live before it removes the map entry, because event calls from a copied list.
 */
#include "media/audio/input_hub.h"

#include <vector>

#include "common/text.h"
#include "media/audio/key_names.h"

namespace orvy::media {

std::shared_ptr<InputHub> InputHub::Make(std::shared_ptr<InputTap> tap) {
  return std::shared_ptr<InputHub>(new InputHub(std::move(tap)));
}

InputHub::~InputHub() {
  std::lock_guard lock(start_mu_);
  if (running_) tap_->stop();
}

bool InputHub::running() {
  std::lock_guard lock(start_mu_);
  return running_;
}

size_t InputHub::subscriptions() {
  std::lock_guard lock(subs_->mu);
  return subs_->map.size();
}

Result<InputHub::Unsubscribe> InputHub::subscribe(KeyFn fn) {
  auto sub = std::make_shared<Sub>();
  sub->fn = std::move(fn);
  uint64_t id = 0;
  {
    std::lock_guard lock(start_mu_);
    if (!running_) {
      int started = tap_->start([subs = subs_](int code, bool down) { event(*subs, code, down); });
      // Both failures return before the map is touched, so no entry is left without a running tap.
      if (started == InputTap::kNoPermission) return Error(kNoInputPermission, ErrorKind::input_permission);
      if (started != InputTap::kRunning) return Error(kNoListener);
      running_ = true;
    }
    std::lock_guard subs(subs_->mu);
    id = subs_->next_id++;
    subs_->map.emplace(id, sub);
  }
  // Held weakly, so a stop called after the hub is gone still silences its subscription and skips
  // the map.
  std::weak_ptr<InputHub> weak = weak_from_this();
  auto once = std::make_shared<std::once_flag>();
  return Unsubscribe([weak, sub, id, once] {
    std::call_once(*once, [&] {
      {
        std::lock_guard call(sub->call_mu);
        sub->live = false;
      }
      if (auto hub = weak.lock()) hub->unsubscribe(id);
    });
  });
}

void InputHub::unsubscribe(uint64_t id) {
  std::lock_guard lock(start_mu_);
  bool none = false;
  {
    std::lock_guard subs(subs_->mu);
    subs_->map.erase(id);
    none = subs_->map.empty();
  }
  // The map's lock is released by now: the tap's thread may be waiting for it in event, and
  // stopping waits for that thread.
  if (none && running_) {
    tap_->stop();
    running_ = false;
  }
}

void InputHub::event(Subs& subs, int code, bool down) {
  auto name = KeyNames().find(code);
  if (name == KeyNames().end()) return;
  std::vector<std::shared_ptr<Sub>> now;
  {
    std::lock_guard lock(subs.mu);
    now.reserve(subs.map.size());
    for (auto& [id, sub] : subs.map) now.push_back(sub);
  }
  for (auto& sub : now) {
    std::lock_guard call(sub->call_mu);
    // The copied list keeps an erased subscription alive, so live decides whether it may still be
    // called.
    if (sub->live) sub->fn(name->second, down);
  }
}

Result<std::vector<std::string>> ChordKeys(const std::string& chord) {
  std::vector<std::string> names = ParseChord(chord);
  if (names.empty()) return Error(kNoPTTKey);
  for (const std::string& n : names) {
    if (!KeyCodes().count(n)) return Error(Quote(n) + " cannot be used on this computer, choose another key");
  }
  return names;
}

Result<Hotkey> RegisterChord(InputHub& hub, const std::string& chord, std::function<void(bool)> fn) {
  // Checked before subscribing, so a chord with an unusable key never starts the tap.
  Result<std::vector<std::string>> names = ChordKeys(chord);
  if (!names.ok()) return names.error();
  // The matcher is the tap thread's alone: the hub runs one subscriber's callback at a time.
  auto matcher = std::make_shared<ChordMatcher>(*names);
  Result<InputHub::Unsubscribe> stop = hub.subscribe([matcher, fn = std::move(fn)](const std::string& name, bool down) {
    if (std::optional<bool> on = matcher->press(name, down)) fn(*on);
  });
  if (!stop.ok()) return stop.error();
  return Hotkey(std::move(*stop));
}

}  // namespace orvy::media
