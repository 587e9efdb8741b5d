/*
 * Bytes are summed in a ring of time slots that both add and rate first bring up to now, so
 * reading the rate also changes the ring.
 */
#include "internal/bwe/input_rate.h"

#include <algorithm>

namespace orvy::bwe {

void InputRate::advance(LocalTime now) {
  if (IsSet(at_) && now - at_ < std::chrono::seconds(1)) {
    while (now - at_ >= kSlot) {
      at_ += kSlot;
      cur_ = (cur_ + 1) % kSlots;
      bytes_[cur_] = 0;
    }
    return;
  }
  bytes_.fill(0);
  at_ = now;
}

void InputRate::add(LocalTime now, int64_t bytes) {
  advance(now);
  bytes_[cur_] += bytes;
}

double InputRate::rate(LocalTime now) {
  advance(now);
  int64_t sum = 0;
  int oldest = -1;  // how many slots back the oldest non-empty one lies
  for (int k = 0; k < kSlots; ++k) {
    int64_t b = bytes_[(cur_ - k + kSlots) % kSlots];
    if (b != 0) oldest = k;
    sum += b;
  }
  if (oldest < 0) return 0;
  // The minimum keeps a fresh burst from looking huge: 5000 bytes in a slot begun 30 ms ago give
  // 200 kbps.
  Duration span = std::max((now - at_) + oldest * kSlot, kMinSpan);
  return static_cast<double>(sum) * 8 / Seconds(span);
}

}  // namespace orvy::bwe
