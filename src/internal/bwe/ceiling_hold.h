// Runs after every feedback (when overflows are remembered): feeds overflow reports and
// the queue to the ceiling, lets it run its tests, and applies what it decides. When a
// test or a reset forgets the ceiling, both controllers restart from the old cap, so
// that growth resumes from there rather than from wherever the capped controllers had
// wandered. Local clock throughout.
#pragma once

#include <deque>

#include "internal/bwe/ceiling.h"
#include "internal/bwe/loss_control.h"
#include "internal/bwe/rate_control.h"
#include "internal/bwe/time.h"

namespace orvy::bwe {

class CeilingHold {
 public:
  static constexpr Duration kKeep = std::chrono::seconds(3);
  static constexpr Duration kBeforeAge = std::chrono::seconds(1);
  static constexpr Duration kQueueFresh = std::chrono::milliseconds(500);

  struct Input {
    bool overflowed = false;   // this feedback marked an overflow or cut for loss
    LocalTime now{};
    double acked = 0;          // the acknowledged rate (750 ms meter)
    double recentCarried = 0;  // the 250 ms meter's carried rate
    Duration queue{};          // the queue watch's estimate
    LocalTime queueAt{};       // the last time a queue persisted; zero: never
    LocalTime lastOveruse{};   // zero: never
    Duration rtt{};
  };

  // Returns the ceiling for the pacer: bits per second, 0 when none is known.
  double holdUnderCeiling(const Input& in, RateControl& rate, LossControl& loss);
  // Forgets the ceiling entirely, quiet period included (a reset of the estimator). The
  // controllers first come down to the cap it allowed, as when a test forgets it: while
  // it held the target they may have wandered far above the path.
  void clear(RateControl& rate, LossControl& loss);

  Ceiling& ceiling() { return ceil_; }
  const Ceiling& ceiling() const { return ceil_; }

 private:
  struct Got {
    LocalTime at;
    double bps;
  };

  Ceiling ceil_;
  std::deque<Got> got_;  // acknowledged rate after each feedback, last 3 s
};

}  // namespace orvy::bwe
