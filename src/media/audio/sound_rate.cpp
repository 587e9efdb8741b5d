/*
 * Walks one sound bitrate along a fixed ladder of rungs. The setters pull the current rate inside
 * the new bounds at once, while tick moves it by at most one rung per call, from the caller's
 * congestion flag, headroom and time. UplinkSeen separately turns estimator marks and receiver
 * reports into such a flag.
 */
#include "media/audio/sound_rate.h"

#include <algorithm>

namespace orvy::media {

int64_t rungWithin(int64_t budget) {
  for (int64_t r : kSoundRungs) {
    if (r + kRungMargin <= budget) return r;
  }
  return 0;
}

int64_t rungBelow(int64_t bps) {
  for (int64_t r : kSoundRungs) {
    if (r < bps) return r;
  }
  return 0;
}

int64_t rungAbove(int64_t bps) {
  for (auto it = kSoundRungs.rbegin(); it != kSoundRungs.rend(); ++it) {
    if (*it > bps) return *it;
  }
  return kSoundRungs.front();
}

void SoundRate::setTop(int64_t kbps) {
  top_ = std::max<int64_t>(kbps, 0) * 1000;
  now_ = std::min(most(), std::max(now_, lowest()));
}

void SoundRate::setCeiling(int64_t ceiling) {
  ceiling_ = ceiling;
  if (ceiling == kNotReported) {
    now_ = std::min(now_, lowest());
  } else if (ceiling == kNoCeiling) {
    now_ = std::min(now_, top_);
  } else {
    now_ = std::min(now_, most());
  }
}

int64_t SoundRate::lowest() const { return std::min(top_, floor_); }

int64_t SoundRate::most() const {
  if (ceiling_ == kNotReported) return std::min(floor_, top_);
  if (ceiling_ == kNoCeiling) return top_;
  // A ceiling under the floor counts as the floor, yet the room's limit wins over both: ceiling
  // 40000, floor 64000 and top 48000 give 48000.
  return std::min(std::max(ceiling_, floor_), top_);
}

bool SoundRate::tick(bool congested, int64_t headroom, TimePoint at) {
  if (top_ < 1) return false;
  if (!calm_since_) calm_since_ = at;
  const int64_t before = now_;
  if (congested) {
    calm_since_ = at;
    congested_at_ = at;
    if (now_ > lowest() && Since(moved_at_, at, kStepGap)) {
      now_ = std::max(rungBelow(now_), lowest());
      moved_at_ = at;
      // A climb that congestion answers soon was a climb too far: wait longer next time.
      if (climbed_at_ && at - *climbed_at_ < kPunishWithin) {
        up_wait_ = std::min(up_wait_ * 2, kLongestWait);
        climbed_at_.reset();
      }
    }
    return now_ != before;
  }
  if (now_ < most() && at - *calm_since_ >= up_wait_ && Since(moved_at_, at, up_wait_)) {
    // The last climb may end between rungs: from 96000 with a bound of 100000, rungAbove answers
    // 128000, the cap makes it 100000, and 4000 of headroom is enough.
    int64_t to = std::min(most(), rungAbove(now_));
    if (headroom >= to - now_) {
      now_ = to;
      moved_at_ = at;
      climbed_at_ = at;
      return now_ != before;
    }
  }
  if (now_ == most() && at - *calm_since_ >= kCalmAtTop) up_wait_ = kFirstWait;
  return now_ != before;
}

bool UplinkSeen::congested(int lost, int64_t report_at, const bwe::Snapshot& s) {
  // Only marks newer than the remembered ones count, so one event is not answered twice. A report
  // needs 13 lost of 256 (0.051); 12 (0.047) is too few.
  bool yes = s.Overuse > overuse_ || (s.LossAt > loss_at_ && s.Loss >= 0.05) ||
             (report_at > report_at_ && lost / 256.0 >= 0.05);
  overuse_ = std::max(overuse_, s.Overuse);
  loss_at_ = std::max(loss_at_, s.LossAt);
  report_at_ = std::max(report_at_, report_at);
  return yes;
}

}  // namespace orvy::media
