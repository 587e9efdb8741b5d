/*
 * The first stamp equals the base; later ones add the elapsed 90 kHz ticks.
 */
#include "media/video/rtp_clock.h"

#include <random>

namespace orvy::media {

RtpClock::RtpClock() : base_(std::random_device{}()) {}

uint32_t RtpClock::Stamp(TimePoint at) {
  std::lock_guard lock(mu_);
  if (!started_) {
    started_ = true;
    epoch_ = at;
  }
  int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(at - epoch_).count();
  // Multiplying before dividing keeps precision: 33,333 µs gives 2,999 ticks.
  return static_cast<uint32_t>(static_cast<int64_t>(base_) + us * 9 / 100);
}

}  // namespace orvy::media
