#include "internal/fec/level.h"

#include <algorithm>
#include <cmath>

namespace orvy::fec {

double Level::Get(Clock::time_point t) const {
  if (peak_ == 0 || peak_at_ == Clock::time_point{}) return 0;
  // A time before the peak (a caller's clock read out of order) counts as the peak itself.
  double seconds = std::max(0.0, std::chrono::duration<double>(t - peak_at_).count());
  double v = peak_ * std::exp2(-seconds / 4);
  return v < 0.0015 ? 0 : v;
}

void Level::Add(Clock::time_point t, double loss) {
  if (t == Clock::time_point{} || t <= last_) return;
  last_ = t;
  if (loss >= Get(t)) {
    peak_ = loss;
    peak_at_ = t;
  }
}

}  // namespace orvy::fec
