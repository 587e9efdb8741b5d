// Decides, tick by tick, whether a shared window has gone: at once when the probe says so,
// or once it has stayed hidden (with nothing cancelling the count) for over 2 s. Pure:
// the caller passes the time of each tick.
#pragma once

#include <functional>
#include <optional>

#include "common/error.h"
#include "media/base/clock.h"

namespace orvy::media {

struct SourceProbe {
  bool gone = false;
  bool hidden = false;
  // Any of these cancels a hidden count (the window is only elsewhere for a moment).
  bool minimized_by_user = false;
  bool other_space = false;
  bool covered_briefly = false;
};

// "the shared window went away", of kind gone.
Error WindowGoneError();

class SourceWatch {
 public:
  static constexpr Duration kEvery = std::chrono::milliseconds(500);
  static constexpr Duration kHiddenMost = std::chrono::seconds(2);

  explicit SourceWatch(std::function<SourceProbe()> probe) : probe_(std::move(probe)) {}

  // The error that ends the share, or none.
  std::optional<Error> check(TimePoint now);

 private:
  std::function<SourceProbe()> probe_;
  std::optional<TimePoint> next_;
  std::optional<TimePoint> hidden_since_;
};

}  // namespace orvy::media
