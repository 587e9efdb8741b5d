#include "rtc/twcc_recorder.h"

#include <cmath>

namespace orvy::rtc {

int64_t TwccRecorder::Unwrap(uint16_t sequence) {
  if (!have_highest_) {
    have_highest_ = true;
    highest_ = 0x10000 + sequence;
    return highest_;
  }
  int64_t n = highest_ + int16_t(uint16_t(sequence - uint16_t(highest_)));
  if (n > highest_) highest_ = n;
  return n;
}

void TwccRecorder::Record(uint16_t sequence, int64_t arrival_us, uint32_t media_ssrc) {
  int64_t n = Unwrap(sequence);
  // Already reported: a late duplicate changes nothing.
  if (next_ >= 0 && n < next_) return;
  if (arrivals_.size() >= kMaxPending && !arrivals_.count(n)) return;
  arrivals_.emplace(n, arrival_us);
  media_ssrc_ = media_ssrc;
}

std::vector<TwccFeedback> TwccRecorder::Build() {
  std::vector<TwccFeedback> out;
  if (arrivals_.empty()) return out;
  int64_t first = arrivals_.begin()->first;
  int64_t last = arrivals_.rbegin()->first;
  // Report the gap since the previous feedback, unless it is larger than one packet
  // can carry (a long silence): then start at what arrived.
  int64_t base = next_ >= 0 && first - next_ < 0x4000 ? next_ : first;

  auto it = arrivals_.begin();
  while (base <= last) {
    int64_t ref_units = it->second / kTwccReferenceMicros;  // the packet's reference
    int64_t previous = ref_units * kTwccReferenceMicros;
    std::vector<TwccArrival> statuses;
    int64_t n = base;
    for (; n <= last && statuses.size() < 0xFFFF; ++n) {
      if (it == arrivals_.end() || it->first != n) {
        statuses.push_back({false, 0});
        continue;
      }
      int64_t delta = std::llround(double(it->second - previous) / kTwccDeltaMicros);
      if (delta < INT16_MIN || delta > INT16_MAX) break;  // the next packet starts here
      statuses.push_back({true, int32_t(delta)});
      previous += delta * kTwccDeltaMicros;
      ++it;
    }
    auto feedback = BuildTwccFeedback(sender_ssrc_, media_ssrc_, uint16_t(base), uint32_t(ref_units) & 0xFFFFFF,
                                      feedback_count_, statuses);
    if (feedback.ok() && !statuses.empty()) {
      ++feedback_count_;
      out.push_back(std::move(*feedback));
    }
    if (statuses.empty()) ++n;  // cannot happen with a fresh reference; never loop forever
    base = n;
  }
  next_ = last + 1;
  arrivals_.clear();
  return out;
}

}  // namespace orvy::rtc
