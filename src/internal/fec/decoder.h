// The receiver's side of the parity code: it holds the recent media packets of one
// stream and the parity packets of its open groups, and rebuilds lost media packets as
// soon as a group has as many parity packets as it misses media. Everything it is given
// comes from the network: every length, count and index is checked before use, and its
// memory stays bounded (a window of 2048 sequence numbers, 64 open groups, 4 MiB of
// parity data). Not thread-safe: it belongs to one viewer, which calls it under its lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <vector>

#include "internal/fec/packet.h"

namespace orvy::fec {

// What a sequence number is within the groups the decoder knows of.
enum class Slot : uint8_t { none = 0, media = 1, parity = 2 };

class Decoder {
 public:
  struct ParityResult {
    std::vector<Packet> rebuilt;
    bool ok = false;  // a well-formed parity packet of a consistent group
  };

  // A received media packet; its payload is shared, not copied. Answers the packets it
  // let the decoder rebuild (usually none).
  std::vector<Packet> Media(const Packet& packet);
  // A received parity packet: its RTP sequence number and payload.
  ParityResult Parity(uint16_t seq, const SharedBytes& payload);
  Slot Kind(uint16_t seq) const;
  // Whether that media packet is held (received or rebuilt).
  bool Has(uint16_t seq) const;
  // Parity packets that were due and never arrived, each answered once.
  std::vector<uint16_t> LostParity();

 private:
  friend struct DecoderProbe;  // tests look at the bounds

  struct Group {
    int64_t base = 0;
    int span = 0;
    int n = 0;
    bool known = false;          // media list told by a parity packet (else shape only)
    std::vector<int64_t> held;   // the group's media packets, ascending
    size_t size = 0;             // parity data length: 7 + the largest payload
    uint64_t got = 0;            // parity indexes received
    std::map<int, SharedBytes> parity;  // index → parity data
    bool open = false;
    bool done = false;
    uint64_t looked = 0;         // parity indexes already judged by LostParity

    int64_t MediaEnd() const { return base + span; }
    int64_t End() const { return base + span + n; }  // after the last parity position
  };

  int64_t unwrap(uint16_t seq) const;
  void saw(int64_t ext);
  void sweep(int64_t limit);
  void open(Group& g);
  void close(Group& g);
  std::vector<Packet> rebuild(Group& g);
  void addShape(int64_t base, const uint8_t* header);

  bool started_ = false;
  int64_t highest_ = 0;
  int64_t swept_ = 0;
  std::map<int64_t, Packet> media_;
  std::map<int64_t, Group> groups_;  // by extended base
  std::deque<int64_t> open_;         // bases of the groups holding parity, oldest first
  size_t parity_bytes_ = 0;
  std::set<int64_t> unsettled_;      // groups whose parity positions LostParity watches
  std::set<int64_t> gave_up_;        // parity positions LostParity answered
};

}  // namespace orvy::fec
