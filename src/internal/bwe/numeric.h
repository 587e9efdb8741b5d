// Float-to-integer conversions that stay defined for every input. Rates are kept as
// doubles and may be infinite (an unknown link capacity, an unbounded cap) or NaN after
// a degenerate division; a plain cast of such a value is undefined behaviour.
#pragma once

#include <cstdint>

#include "internal/bwe/time.h"

namespace orvy::bwe {

// Truncates toward zero into [lo, hi]; NaN counts as 0.
int64_t TruncClamp(double v, int64_t lo, int64_t hi);

// Truncates toward zero, saturating at the limits of int64_t; NaN gives 0.
int64_t Trunc64(double v);

// A whole number of bits per second for readers that take at most 2^31 - 1.
int64_t TruncBps32(double v);

// A duration of (fractional) seconds, truncated to nanoseconds and saturating.
Duration FromSeconds(double seconds);

}  // namespace orvy::bwe
