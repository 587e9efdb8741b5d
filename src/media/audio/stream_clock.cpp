#include "media/audio/stream_clock.h"

#include <algorithm>

namespace orvy::media {

namespace {

int64_t Nanos(TimePoint t) { return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(); }

TimePoint FromNanos(int64_t ns) {
  return TimePoint(std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(ns)));
}

// Frames to nanoseconds without overflowing on a stream that ran for days.
int64_t Span(int64_t pos, int rate) { return pos / rate * 1'000'000'000 + pos % rate * 1'000'000'000 / rate; }

}  // namespace

int64_t StreamClock::lateness(int64_t pos, TimePoint now) const { return Nanos(now) - Span(pos, rate_); }

void StreamClock::advance(TimePoint now) {
  if (!started_ || now - bucket_at_ >= kWindow + kBucket) {
    // First call, or the stream stood still longer than anything remembered.
    started_ = true;
    least_.fill(kNone);
    current_ = 0;
    bucket_at_ = now;
    return;
  }
  while (now - bucket_at_ >= kBucket) {
    current_ = (current_ + 1) % kBuckets;
    least_[current_] = kNone;
    bucket_at_ += kBucket;
  }
}

TimePoint StreamClock::reached(int64_t pos, TimePoint now) {
  advance(now);
  least_[current_] = std::min(least_[current_], lateness(pos, now));
  int64_t least = *std::min_element(least_.begin(), least_.end());
  // Without older buckets the last second is all there is, and nothing stands out.
  int64_t recent = kNone;
  int64_t highest = INT64_MIN;
  bool held = true;  // every recent bucket heard from the stream
  for (size_t i = 0; i < kRecent; ++i) {
    int64_t v = least_[(current_ + kBuckets - i) % kBuckets];
    held = held && v != kNone;
    recent = std::min(recent, v);
    if (v != kNone) highest = std::max(highest, v);
  }
  using std::chrono::nanoseconds;
  if (held && recent - least >= std::chrono::duration_cast<nanoseconds>(kLost).count() &&
      highest - recent <= std::chrono::duration_cast<nanoseconds>(kSteady).count()) {
    for (size_t i = kRecent; i < kBuckets; ++i) least_[(current_ + kBuckets - i) % kBuckets] = kNone;
    least = recent;
  }
  base_ = least;
  return of(pos);
}

TimePoint StreamClock::of(int64_t pos) const { return FromNanos(base_ + Span(pos, rate_)); }

}  // namespace orvy::media
