// The sender's side of the parity code: it collects the media packets of one group and
// turns them into parity payloads. An empty Encoder is ready to use. Not thread-safe: it
// belongs to one video sender, which calls it under its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "internal/fec/packet.h"

namespace orvy::fec {

class Encoder {
 public:
  struct Held {
    size_t packets = 0;
    size_t bytes = 0;  // sum of the held payload lengths
  };

  // Adds a sent media packet; its payload is shared, not copied. A packet that is not
  // newer than the last one held is ignored. One that would stretch the group beyond 255
  // sequence numbers or 128 packets drops the held group unprotected and starts anew.
  void Add(const Packet& packet);
  Held Pending() const { return {group_.size(), bytes_}; }
  // No further packet fits: 128 are held, or they span 255 sequence numbers.
  bool Full() const;
  // Empties the group and forgets the previous group.
  void Reset();
  // The payloads of `count` parity packets (at most 64) for the held group, which ends;
  // the next group's parity will describe this one. The caller sends parity packet j with
  // sequence number base + span + j, i.e. right after the group's last media packet.
  // With nothing held or a count of 0 or less, the group is dropped and nothing returned.
  std::vector<std::vector<uint8_t>> Flush(int count);

 private:
  struct GroupInfo {
    uint16_t base = 0;
    uint8_t span = 0;
    uint8_t n = 0;
    bool told = false;
  };

  uint16_t Last() const { return group_.back().seq; }

  std::vector<Packet> group_;  // ascending sequence numbers
  uint16_t base_ = 0;
  size_t bytes_ = 0;
  GroupInfo prev_;
};

}  // namespace orvy::fec
