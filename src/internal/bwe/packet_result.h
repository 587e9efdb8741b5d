// One packet of a feedback, matched with what we recorded when it left.
#pragma once

#include <cstdint>

#include "internal/bwe/time.h"

namespace orvy::bwe {

struct PacketResult {
  int64_t seq = 0;          // unwrapped transport-wide sequence number
  LocalTime sent{};         // when we wrote it
  int64_t size = 0;         // payload + RTP header + padding, bytes
  bool received = false;    // false: reported not received
  ArrivalTime arrival{};    // on the receiver's clock; meaningful only when received
  int64_t probe = 0;        // probe identifier, 0 = none

  bool operator==(const PacketResult&) const = default;
};

}  // namespace orvy::bwe
