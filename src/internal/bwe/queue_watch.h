// A queueing-delay estimate: the smallest one-way delay of each feedback against the
// smallest of the last 10 s. The one-way delays mix the two clocks and carry their
// unknown offset; only their differences are used, and a jump of a second or more
// means the receiver's time base changed, so the history starts over.
#pragma once

#include <deque>
#include <span>

#include "internal/bwe/packet_result.h"
#include "internal/bwe/time.h"

namespace orvy::bwe {

class QueueWatch {
 public:
  static constexpr Duration kKeep = std::chrono::seconds(10);
  static constexpr Duration kTimeBaseJump = std::chrono::seconds(1);
  static constexpr Duration kQueued = std::chrono::milliseconds(5);
  static constexpr Duration kPersist = std::chrono::milliseconds(150);

  // The results of one feedback; results not received are passed over. Nothing
  // happens when none was received.
  void watch(std::span<const PacketResult> results, LocalTime now);

  Duration queue() const { return queue_; }
  // Since when the queue has been at least 5 ms; zero: it is not.
  LocalTime queueSince() const { return queueSince_; }
  // The last feedback at which a queue had persisted for 150 ms; zero: never.
  LocalTime queueAt() const { return queueAt_; }

 private:
  struct Sample {
    LocalTime at;
    Duration owd;
  };

  std::deque<Sample> owds_;
  Duration queue_{};
  LocalTime queueSince_{};
  LocalTime queueAt_{};
};

}  // namespace orvy::bwe
