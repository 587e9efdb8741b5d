// A loss level that jumps up to each new peak and halves every 4 s after it, so that a
// short burst of loss keeps parity on for a while. Time is passed in. Not thread-safe.
#pragma once

#include <chrono>

namespace orvy::fec {

class Level {
 public:
  using Clock = std::chrono::steady_clock;

  // A loss sample (fraction) at time t. Samples at the zero time or not after the last
  // sample are ignored.
  void Add(Clock::time_point t, double loss);
  // The decayed level at time t; levels below 0.0015 count as none.
  double Get(Clock::time_point t) const;

 private:
  double peak_ = 0;
  Clock::time_point peak_at_{};
  Clock::time_point last_{};
};

}  // namespace orvy::fec
