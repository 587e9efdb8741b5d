// The pacing of forced key frames. Every ask for a key frame of one stream (a picture-loss
// report, new frame keys, a viewer that waits) goes through the stream's gate: the first
// runs at once, and asks that come sooner than `gap` after the last forced one are merged
// into one that runs when the gap has passed.
//
// Lock: mu_ guards last_, pending_ and stop_; a leaf. The action runs outside it, on the
// asking thread or on the clock's timer; it may take the engine's state lock.
#pragma once

#include <functional>
#include <mutex>

#include "media/base/engine_clock.h"

namespace orvy::media {

class KeyframeGate {
 public:
  static constexpr Duration kDefaultGap = std::chrono::milliseconds(500);

  // A gap of zero means kDefaultGap. The clock must outlive the gate.
  KeyframeGate(EngineClock& clock, Duration gap, std::function<void()> force);
  // Cancels a merged ask that has not run yet.
  ~KeyframeGate();
  KeyframeGate(const KeyframeGate&) = delete;
  KeyframeGate& operator=(const KeyframeGate&) = delete;

  // Any thread.
  void request();

  Duration gap() const { return gap_; }

 private:
  void fire();

  EngineClock& clock_;
  const Duration gap_;
  const std::function<void()> force_;

  std::mutex mu_;
  TimePoint last_{};      // when the last key frame was forced; never: the clock's zero
  bool pending_ = false;  // a merged ask waits for the rest of the gap
  StopFn stop_;           // cancels that wait
};

}  // namespace orvy::media
