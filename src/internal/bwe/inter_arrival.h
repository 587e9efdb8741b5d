// Groups received packets into send bursts and yields, for each pair of consecutive
// groups, how much further apart they arrived than they were sent. Packets come in in
// arrival order; a group spans at most 5 ms of send time, except that packets which
// catch up with their group in flight (a burst squeezed together by a queue) stay in it.
#pragma once

#include <cstdint>
#include <optional>

#include "internal/bwe/time.h"

namespace orvy::bwe {

class InterArrival {
 public:
  struct Deltas {
    Duration send;     // between the last send times of the two groups
    Duration arrival;  // between their completion times
  };

  // One received packet. Returns the deltas when it completes a group that has a
  // predecessor.
  std::optional<Deltas> add(LocalTime sent, ArrivalTime arrival, int64_t size);

  static constexpr Duration kGroupSpan = std::chrono::milliseconds(5);
  static constexpr Duration kBurstWindow = std::chrono::milliseconds(100);
  static constexpr Duration kClockJump = std::chrono::seconds(3);
  static constexpr int kReorderReset = 3;

 private:
  struct Group {
    LocalTime firstSent{};
    LocalTime lastSent{};
    ArrivalTime firstArrival{};
    ArrivalTime complete{};
    int64_t size = 0;
    bool set = false;
  };

  void start(LocalTime sent, ArrivalTime arrival, int64_t size);
  bool startsNewGroup(LocalTime sent, ArrivalTime arrival) const;
  bool inBurst(LocalTime sent, ArrivalTime arrival) const;
  void clear();

  Group cur_;
  Group prev_;
  int reordered_ = 0;
};

}  // namespace orvy::bwe
