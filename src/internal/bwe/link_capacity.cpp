/*
 * Smooths acknowledged rates in kbps, while callers pass and receive bits per second; the bounds
 * lie three deviations either side of the average.
 */
#include "internal/bwe/link_capacity.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace orvy::bwe {

double LinkCapacity::deviationKbps() const { return std::sqrt(std::max(estimate_ * deviation_, 0.0)); }

double LinkCapacity::lower() const {
  if (!known()) return 0;
  return std::max(0.0, estimate_ - 3 * deviationKbps()) * 1000;
}

double LinkCapacity::upper(LocalTime t) const {
  if (!known()) return std::numeric_limits<double>::infinity();
  double growth = 1;
  if (IsSet(at_) && t > at_) growth = std::exp2(Seconds(t - at_) / Seconds(kDoubling));
  return 1000 * (estimate_ + 3 * deviationKbps()) * growth;
}

void LinkCapacity::update(double acked, LocalTime now) {
  at_ = now;
  double a = acked / 1000;
  estimate_ = known() ? (1 - kAlpha) * estimate_ + kAlpha * a : a;
  double d = estimate_ - a;
  // The variance is divided by the estimate: after a first sample of 1000 kbps, one of 800 gives
  // an estimate of 990 and moves the deviation from 0.4 to about 2.2.
  deviation_ = (1 - kAlpha) * deviation_ + kAlpha * d * d / std::max(estimate_, 1.0);
  deviation_ = std::clamp(deviation_, kMinDeviation, kMaxDeviation);
}

}  // namespace orvy::bwe
