// The quit path, shared by every way to quit (Ctrl+Q, the termination signals, a request of
// the program): the quit hook runs on each attempt until one is allowed; from then on the
// application is quitting, and the shutdown hook runs exactly once.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

namespace orvy::platform {

class QuitSequence {
 public:
  // True when this call started the quit (no quit under way and the hook allowed it).
  bool Begin(const std::function<bool()>& on_quit);
  bool quitting() const { return quitting_.load(); }
  // Runs the hook the first time only; later calls return at once.
  void Shutdown(const std::function<void()>& on_shutdown);

 private:
  std::mutex mu_;  // serialises Begin, so that the hook never runs twice at once
  std::atomic<bool> quitting_{false};
  std::once_flag shutdown_;
};

}  // namespace orvy::platform
