// A sliding-window meter of acknowledged bytes on the receiver's arrival clock.
// `rate` is what the estimator calls the acknowledged rate; `carried` leaves out the
// first packet's bytes, which arrived at the start of the span rather than within it,
// and so measures what a short window really carried.
#pragma once

#include <cstdint>
#include <deque>

#include "internal/bwe/time.h"

namespace orvy::bwe {

class AckedRate {
 public:
  static constexpr Duration kDefaultWindow = std::chrono::milliseconds(750);

  // A window of 0 or less means 750 ms.
  explicit AckedRate(Duration window = Duration::zero())
      : window_(window > Duration::zero() ? window : kDefaultWindow) {}

  void add(ArrivalTime arrival, int64_t size);
  // Bits per second; 0 with fewer than 4 samples. The span is at least a fifth of the
  // window, so a burst that arrived at once does not read as an endless rate.
  double rate() const;
  // Bits per second over the span after the first sample; 0 with 3 samples or fewer or
  // a span shorter than a fifth of the window.
  double carried() const;

  Duration window() const { return window_; }
  size_t samples() const { return samples_.size(); }
  int64_t bytes() const { return bytes_; }

 private:
  struct Sample {
    ArrivalTime arrival;
    int64_t size;
  };

  Duration window_;
  std::deque<Sample> samples_;
  int64_t bytes_ = 0;
  ArrivalTime newest_{};
  bool any_ = false;  // newest_ holds a value (the arrival clock may read zero)
};

}  // namespace orvy::bwe
