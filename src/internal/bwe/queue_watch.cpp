/*
 * Appends each feedback's smallest one-way delay to a history, takes its excess over the history's
 * minimum as the queue, and times how long that excess lasts.
 */
#include "internal/bwe/queue_watch.h"

#include <algorithm>
#include <optional>

namespace orvy::bwe {

void QueueWatch::watch(std::span<const PacketResult> results, LocalTime now) {
  std::optional<Duration> d;
  for (const PacketResult& r : results) {
    if (!r.received) continue;
    Duration owd = OneWay(r.sent, r.arrival);
    if (!d || owd < *d) d = owd;
  }
  if (!d) return;

  if (!owds_.empty()) {
    Duration jump = *d - owds_.back().owd;
    if (jump >= kTimeBaseJump || jump <= -kTimeBaseJump) owds_.clear();
  }
  // Appended before trimming, so the loop below stops at this sample at the latest.
  owds_.push_back({now, *d});
  while (now - owds_.front().at > kKeep) owds_.pop_front();

  Duration least = owds_.front().owd;
  for (const Sample& s : owds_) least = std::min(least, s.owd);
  queue_ = *d - least;

  if (queue_ >= kQueued) {
    if (!IsSet(queueSince_)) {
      queueSince_ = now;
    } else if (now - queueSince_ >= kPersist) {
      // Moves on with each later feedback while the queue lasts; a drop below 5 ms clears only
      // `queueSince_`.
      queueAt_ = now;
    }
  } else {
    queueSince_ = LocalTime{};
  }
}

}  // namespace orvy::bwe
