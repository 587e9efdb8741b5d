/*
 * Reads local time, either straight from the system clock or from the steady clock shifted to wall
 * time.
 */
#include "internal/bwe/time.h"

namespace orvy::bwe {

LocalTime SystemNow() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return LocalTime(std::chrono::duration_cast<Duration>(since));
}

LocalTime MonotonicNow() {
  // Computed once: wall 1000 s and steady 40 s give 960 s, so a steady 45 s reads as 1005 s.
  static const Duration offset = [] {
    auto wall = std::chrono::system_clock::now().time_since_epoch();
    auto steady = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration_cast<Duration>(wall) - std::chrono::duration_cast<Duration>(steady);
  }();
  auto steady = std::chrono::steady_clock::now().time_since_epoch();
  return LocalTime(std::chrono::duration_cast<Duration>(steady) + offset);
}

}  // namespace orvy::bwe
