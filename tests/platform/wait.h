// Polling waits of the desktop tests: long, since a loaded machine is slow, and ending as
// soon as the condition holds, so that a broken desktop fails instead of hanging.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace orvy::platform {

inline constexpr auto kPatience = std::chrono::seconds(60);

inline bool WaitUntil(const std::function<bool()>& done) {
  auto end = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace orvy::platform
