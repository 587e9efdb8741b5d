#include "internal/bwe/numeric.h"

#include <cmath>
#include <limits>

namespace orvy::bwe {

int64_t TruncClamp(double v, int64_t lo, int64_t hi) {
  if (std::isnan(v)) v = 0;
  // Compare in double before casting: every int64_t bound converts to a double no
  // further from zero than itself after truncation, so the cast below is in range.
  if (v <= static_cast<double>(lo)) return lo;
  if (v >= static_cast<double>(hi)) return hi;
  return static_cast<int64_t>(std::trunc(v));
}

int64_t Trunc64(double v) {
  // 2^63 is exactly representable; the largest double below it converts fine.
  constexpr double kLimit = 9223372036854775808.0;
  if (std::isnan(v)) return 0;
  if (v >= kLimit) return std::numeric_limits<int64_t>::max();
  if (v <= -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

int64_t TruncBps32(double v) { return TruncClamp(v, 0, std::numeric_limits<int32_t>::max()); }

Duration FromSeconds(double seconds) { return Duration(Trunc64(seconds * 1e9)); }

}  // namespace orvy::bwe
