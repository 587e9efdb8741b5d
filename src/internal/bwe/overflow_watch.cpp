/*
 * Each feedback is tallied, and one with net new loss may set the mark that congested reads.
 * Recent over-use lowers the bar to 2 % of 20 packets; otherwise 20 % of 100 is needed.
 */
#include "internal/bwe/overflow_watch.h"

#include <algorithm>

namespace orvy::bwe {

void OverflowWatch::add(int64_t reported, int64_t lost, int64_t recovered, LocalTime lastOveruse,
                        LocalTime now) {
  tallies_.push_back({now, reported, lost, recovered});
  while (!tallies_.empty() && now - tallies_.front().at > kKeep) tallies_.pop_front();
  if (lost <= recovered) return;

  bool overuse = IsSet(lastOveruse) && now - lastOveruse < kOveruseRecent;
  if (overuse) {
    auto f = loss(now, 20);
    if (f && *f >= 0.02) {
      at_ = now;
      return;
    }
  }
  auto f = loss(now, 100);
  if (f && *f >= 0.2) at_ = now;
}

std::optional<double> OverflowWatch::loss(LocalTime now, int64_t need) const {
  int64_t reported = 0, net = 0;
  for (auto it = tallies_.rbegin(); it != tallies_.rend(); ++it) {
    // Going from newest to oldest, tallies beyond 250 ms are added only while the count is short
    // of `need`, so sparse feedback can still give a fraction.
    if (reported >= need && now - it->at > kRecent) break;
    reported += it->reported;
    net += it->lost - it->recovered;
  }
  if (reported < need || reported <= 0) return std::nullopt;
  return static_cast<double>(std::max<int64_t>(net, 0)) / static_cast<double>(reported);
}

bool OverflowWatch::congested(LocalTime now) const { return IsSet(at_) && now - at_ < kCongested; }

}  // namespace orvy::bwe
