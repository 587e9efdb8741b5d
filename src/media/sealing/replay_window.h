// The replay window of one sender: a counter is refused when it was opened before or
// lies more than 4096 below the highest counter opened. Counters are 32-bit and compared
// in 64 bits, so nothing wraps near 2^32.
//
// Only counters within 4096 of the highest can still pass the first test, so a ring of
// bits over that window remembers exactly what a set of every opened counter would.
#pragma once

#include <array>
#include <cstdint>

namespace orvy::media {

class ReplayWindow {
 public:
  static constexpr uint64_t kBehind = 4096;

  // Whether a frame with this counter must be refused.
  bool Replayed(uint32_t counter) const;
  // Records an opened counter and raises the highest one.
  void Saw(uint32_t counter);

  bool known() const { return known_; }
  uint32_t high() const { return high_; }

 private:
  static constexpr uint32_t kRingBits = 8192;  // a power of two above kBehind + 1

  bool Bit(uint32_t counter) const;
  void SetBit(uint32_t counter, bool on);

  bool known_ = false;
  uint32_t high_ = 0;
  std::array<uint64_t, kRingBits / 64> ring_{};
};

}  // namespace orvy::media
