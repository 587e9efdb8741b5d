/*
 * Runs the key-frame action at once, or puts it off to a single timer when the gap has not passed.
 * Both paths set last_ under the lock before the action starts.
 */
#include "media/base/keyframe_gate.h"

#include <algorithm>

namespace orvy::media {

KeyframeGate::KeyframeGate(EngineClock& clock, Duration gap, std::function<void()> force)
    : clock_(clock), gap_(gap > Duration::zero() ? gap : kDefaultGap), force_(std::move(force)) {}

KeyframeGate::~KeyframeGate() {
  StopFn stop;
  {
    std::lock_guard lock(mu_);
    // Moved out so the cancel runs without mu_, which fire() takes.
    stop = std::move(stop_);
  }
  if (stop) stop();
}

void KeyframeGate::request() {
  {
    std::lock_guard lock(mu_);
    if (pending_) return;
    TimePoint now = clock_.now();
    // At most one gap even if the clock were to step back.
    Duration wait = std::min(gap_ - (now - last_), gap_);
    if (wait > Duration::zero()) {
      pending_ = true;
      stop_ = clock_.after(wait, [this] { fire(); });
      return;
    }
    // Set before force_(), so a request arriving during the action already waits.
    last_ = now;
  }
  force_();
}

void KeyframeGate::fire() {
  {
    std::lock_guard lock(mu_);
    pending_ = false;
    stop_ = nullptr;
    last_ = clock_.now();
  }
  force_();
}

}  // namespace orvy::media
