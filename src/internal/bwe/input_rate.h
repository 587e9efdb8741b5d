// The rate at which packets are handed to the pacer: queued bytes in ten 100 ms slots
// used as a ring. The pacer sends at least 1.25 times this rate, so a steady input never
// builds a queue however low the target has fallen. Local clock.
#pragma once

#include <array>
#include <cstdint>

#include "internal/bwe/time.h"

namespace orvy::bwe {

class InputRate {
 public:
  static constexpr int kSlots = 10;
  static constexpr Duration kSlot = std::chrono::milliseconds(100);
  static constexpr Duration kMinSpan = std::chrono::milliseconds(200);

  // Moves the current slot forward to `now`, emptying the slots it passes; after a
  // second or more (or at first) every slot is emptied and the ring starts at now.
  void advance(LocalTime now);
  // Advances to now and adds the bytes to the current slot.
  void add(LocalTime now, int64_t bytes);
  // Bits per second over the span from the oldest non-empty slot to now (at least
  // 200 ms); 0 when every slot is empty.
  double rate(LocalTime now);

 private:
  std::array<int64_t, kSlots> bytes_{};
  int cur_ = 0;
  LocalTime at_{};
};

}  // namespace orvy::bwe
