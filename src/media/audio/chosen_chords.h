// The chords of a session whose desktop may hold them (a Wayland desktop's GlobalShortcuts
// portal): whether it does is found out at the first binding, since asking may start the
// desktop's portal, which a start-up that binds nothing should not wait for. Without a
// desktop binder the chords go to the input hub's listener, as they would with no binder.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "media/audio/chord_binder.h"

namespace orvy::media {

class ChosenChords final : public ChordBinder {
 public:
  // The desktop's binder for this session, or null when it holds no chords.
  using Make = std::function<std::shared_ptr<ChordBinder>()>;
  ChosenChords(Make make, std::shared_ptr<InputHub> input) : make_(std::move(make)), input_(std::move(input)) {}

  // Any thread; the first call decides, once.
  Result<Hotkey> bind(const std::string& what, const std::string& chord, std::function<void(bool)> fn) override {
    std::call_once(once_, [this] { desktop_ = make_(); });
    if (desktop_) return desktop_->bind(what, chord, std::move(fn));
    if (!input_) return Error(kNoListener);
    return RegisterChord(*input_, chord, std::move(fn));
  }

 private:
  const Make make_;
  const std::shared_ptr<InputHub> input_;
  std::once_flag once_;
  std::shared_ptr<ChordBinder> desktop_;  // set once, under once_
};

}  // namespace orvy::media
