// What the link carried at the moments the delay detector called over-use: a moving
// average of the acknowledged rate at decreases, with its normalised variance. Its
// bounds tell rate control how close it runs to the link (additive rather than
// multiplicative increase) and when the link has changed (a rate outside the bounds).
#pragma once

#include "internal/bwe/time.h"

namespace orvy::bwe {

class LinkCapacity {
 public:
  static constexpr double kAlpha = 0.05;
  static constexpr double kMinDeviation = 0.4;
  static constexpr double kMaxDeviation = 2.5;
  static constexpr Duration kDoubling = std::chrono::seconds(120);

  bool known() const { return estimate_ > 0; }
  double estimate() const { return estimate_; }    // kbps
  double deviation() const { return deviation_; }  // normalised variance
  LocalTime at() const { return at_; }

  // sqrt(estimate x deviation), in kbps.
  double deviationKbps() const;
  // Bits per second; 0 when unknown.
  double lower() const;
  // Bits per second; infinite when unknown. It doubles every two minutes after the
  // last update, so an old estimate stops holding the rate back.
  double upper(LocalTime t) const;

  // A decrease measured the acknowledged rate `acked` (bits per second).
  void update(double acked, LocalTime now);
  // Forgets the estimate; the deviation and time stay.
  void reset() { estimate_ = 0; }

 private:
  double estimate_ = 0;
  double deviation_ = 0;
  LocalTime at_{};
};

}  // namespace orvy::bwe
