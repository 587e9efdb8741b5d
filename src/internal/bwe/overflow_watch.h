// Recent loss tallies of the last second of feedback. It marks an overflow of the
// uplink's queue when loss bursts while the delay detector calls over-use, or when loss
// is heavy on its own; a mark less than 3 s old means the uplink is congested.
// Local clock throughout.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>

#include "internal/bwe/time.h"

namespace orvy::bwe {

class OverflowWatch {
 public:
  static constexpr Duration kKeep = std::chrono::seconds(1);
  static constexpr Duration kRecent = std::chrono::milliseconds(250);
  static constexpr Duration kOveruseRecent = std::chrono::milliseconds(500);
  static constexpr Duration kCongested = std::chrono::seconds(3);

  // One feedback's counts (reported above 0); lastOveruse: when the detector last said
  // over-use (zero: never).
  void add(int64_t reported, int64_t lost, int64_t recovered, LocalTime lastOveruse, LocalTime now);
  // The net loss fraction of the newest tallies: those of the last 250 ms, or more
  // until `need` packets are counted; none when the tallies hold fewer.
  std::optional<double> loss(LocalTime now, int64_t need) const;
  // Marked less than 3 s ago.
  bool congested(LocalTime now) const;
  // The last mark; zero: none.
  LocalTime at() const { return at_; }

 private:
  struct Tally {
    LocalTime at;
    int64_t reported;
    int64_t lost;
    int64_t recovered;
  };

  std::deque<Tally> tallies_;
  LocalTime at_{};
};

}  // namespace orvy::bwe
