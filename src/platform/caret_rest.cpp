/*
 * Works out from the times it is given when the caret rests: Input restarts the wait, Look starts
 * the rest once the timeout has passed, and NextLook gives the time for that look.
 */
#include "platform/caret_rest.h"

namespace orvy::platform {

CaretRest::CaretRest(std::optional<std::chrono::seconds> timeout, Clock::time_point now)
    : timeout_(timeout), last_input_(now) {}

bool CaretRest::Input(Clock::time_point now) {
  last_input_ = now;
  if (!resting_) return false;
  resting_ = false;
  return true;
}

bool CaretRest::Look(Clock::time_point now) {
  // A look at exactly the timeout already counts, so one made at NextLook's time succeeds.
  if (resting_ || !timeout_ || now - last_input_ < *timeout_) return false;
  resting_ = true;
  return true;
}

std::optional<CaretRest::Clock::time_point> CaretRest::NextLook() const {
  if (resting_ || !timeout_) return std::nullopt;
  return last_input_ + *timeout_;
}

}  // namespace orvy::platform
