#include "rtc/receive_log.h"

namespace orvy::rtc {

ReceiveLog::ReceiveLog(size_t size) : size_(size), mask_(uint16_t(size - 1)), bits_(size) {}

void ReceiveLog::Add(uint16_t seq) {
  if (!started_) {
    started_ = true;
    Set(seq);
    end_ = last_consecutive_ = seq;
    return;
  }
  uint16_t ahead = uint16_t(seq - end_);
  if (ahead == 0) return;
  if (ahead < 0x8000) {
    // Newer than anything so far: the numbers skipped are missing until they come.
    for (uint16_t i = uint16_t(end_ + 1); i != seq; ++i) Clear(i);
    Set(seq);
    end_ = seq;
    if (uint16_t(last_consecutive_ + 1) == seq) {
      last_consecutive_ = seq;
    } else if (uint16_t(seq - last_consecutive_) > size_) {
      // Gaps further back than the log reaches are forgotten.
      last_consecutive_ = uint16_t(seq - size_);
      FixLastConsecutive();
    }
    return;
  }
  // Older than the newest: a late or repaired packet fills its gap.
  if (uint16_t(last_consecutive_ - seq) < 0x8000) return;
  Set(seq);
  if (uint16_t(last_consecutive_ + 1) == seq) FixLastConsecutive();
}

bool ReceiveLog::Known(uint16_t seq) const {
  if (!started_) return false;
  uint16_t behind = uint16_t(end_ - seq);
  if (behind >= 0x8000) return false;  // newer than the newest
  return behind >= size_ || Get(seq);
}

void ReceiveLog::FixLastConsecutive() {
  uint16_t i = uint16_t(last_consecutive_ + 1);
  while (i != uint16_t(end_ + 1) && Get(i)) ++i;
  last_consecutive_ = uint16_t(i - 1);
}

std::vector<uint16_t> ReceiveLog::Missing() const {
  std::vector<uint16_t> out;
  if (!started_) return out;
  for (uint16_t i = uint16_t(last_consecutive_ + 1); i != uint16_t(end_ + 1); ++i) {
    if (!Get(i)) out.push_back(i);
  }
  return out;
}

}  // namespace orvy::rtc
