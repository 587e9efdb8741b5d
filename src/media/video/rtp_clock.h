// The 90 kHz RTP clock of video senders: a random base plus the time since the first
// stamp. The share's three layers share one, so a receiver lines their pictures up.
//
// Lock: mu_ guards epoch_ and started_; a leaf, taken inside a sender's lock.
#pragma once

#include <cstdint>
#include <mutex>

#include "media/base/clock.h"

namespace orvy::media {

class RtpClock {
 public:
  RtpClock();  // a random base
  explicit RtpClock(uint32_t base) : base_(base) {}

  // The first call sets the epoch. Computed in 64 bits and only the sum cut to 32, so the
  // stamps run on past the 477 s at which microseconds × 9 would leave 32 bits.
  uint32_t Stamp(TimePoint at);

  uint32_t base() const { return base_; }

 private:
  const uint32_t base_;

  std::mutex mu_;
  TimePoint epoch_{};
  bool started_ = false;
};

}  // namespace orvy::media
