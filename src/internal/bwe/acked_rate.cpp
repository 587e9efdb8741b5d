/*
 * Keeps a running byte total beside the queue of samples, so that both rates come from one
 * division without walking the window.
 */
#include "internal/bwe/acked_rate.h"

#include <algorithm>

namespace orvy::bwe {

void AckedRate::add(ArrivalTime arrival, int64_t size) {
  samples_.push_back({arrival, size});
  bytes_ += size;
  newest_ = any_ ? std::max(newest_, arrival) : arrival;
  any_ = true;
  // newest_ never moves back, so a late packet cannot shift the window.
  while (!samples_.empty() && newest_ - samples_.front().arrival > window_) {
    bytes_ -= samples_.front().size;
    samples_.pop_front();
  }
}

double AckedRate::rate() const {
  if (samples_.size() < 4) return 0;
  // With a 750 ms window the floor is 150 ms.
  Duration span = std::max(newest_ - samples_.front().arrival, window_ / 5);
  return static_cast<double>(bytes_) * 8 / Seconds(span);
}

double AckedRate::carried() const {
  if (samples_.size() <= 3) return 0;
  Duration span = newest_ - samples_.front().arrival;
  if (span < window_ / 5 || span <= Duration::zero()) return 0;
  return static_cast<double>(bytes_ - samples_.front().size) * 8 / Seconds(span);
}

}  // namespace orvy::bwe
