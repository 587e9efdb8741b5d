#include "media/sealing/replay_window.h"

namespace orvy::media {

bool ReplayWindow::Bit(uint32_t counter) const {
  uint32_t i = counter & (kRingBits - 1);
  return (ring_[i / 64] >> (i % 64)) & 1;
}

void ReplayWindow::SetBit(uint32_t counter, bool on) {
  uint32_t i = counter & (kRingBits - 1);
  uint64_t mask = uint64_t{1} << (i % 64);
  if (on) {
    ring_[i / 64] |= mask;
  } else {
    ring_[i / 64] &= ~mask;
  }
}

bool ReplayWindow::Replayed(uint32_t counter) const {
  if (!known_) return false;
  if (uint64_t{counter} + kBehind < uint64_t{high_}) return true;
  if (counter > high_) return false;
  return Bit(counter);
}

void ReplayWindow::Saw(uint32_t counter) {
  if (!known_) {
    known_ = true;
    high_ = counter;
    ring_.fill(0);
  } else if (counter > high_) {
    // The slots of the counters passed over held counters far outside the window.
    uint64_t step = uint64_t{counter} - high_;
    if (step >= kRingBits) {
      ring_.fill(0);
    } else {
      for (uint64_t c = uint64_t{high_} + 1; c < counter; ++c) SetBit(static_cast<uint32_t>(c), false);
    }
    high_ = counter;
  } else if (uint64_t{counter} + kBehind < uint64_t{high_}) {
    return;  // outside the window: its slot belongs to a counter inside it
  }
  SetBit(counter, true);
}

}  // namespace orvy::media
