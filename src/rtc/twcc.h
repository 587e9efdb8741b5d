// Transport-wide congestion-control feedback (draft-holmer-rmcat-transport-wide-cc-
// extensions-01): an RTPFB packet with feedback message type 15 that reports, for a run
// of transport-wide sequence numbers, whether each packet arrived and the arrival-time
// deltas of those that did.
//
// The parsed form keeps the chunks as they were on the wire and the receive deltas in
// their wire unit (250 µs); `ForEachPacket` walks the reported packets in order with their
// status and, for received ones, their delta, which is what a bandwidth estimator reads.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "common/result.h"

namespace orvy::rtc {

// Packet status symbols. Symbol 3 is reserved by the draft; a reader treats it as not
// received and it carries no delta.
enum class TwccStatus : uint8_t { not_received = 0, small_delta = 1, large_delta = 2, reserved = 3 };

struct TwccChunk {
  enum class Kind : uint8_t { run_length, one_bit_vector, two_bit_vector };
  Kind kind = Kind::run_length;
  // run_length: the symbol and how many times it repeats (1..8191).
  TwccStatus symbol = TwccStatus::not_received;
  uint16_t run_length = 0;
  // Vectors: 14 one-bit or 7 two-bit symbols; `symbol_count` is lower in a last chunk
  // that the status count cuts (the rest goes out as zeros).
  std::array<TwccStatus, 14> symbols{};
  uint8_t symbol_count = 0;

  // How many statuses this chunk contributes before the packet status count cuts it.
  uint32_t size() const { return kind == Kind::run_length ? run_length : symbol_count; }
  TwccStatus at(uint32_t i) const { return kind == Kind::run_length ? symbol : symbols[i]; }

  bool operator==(const TwccChunk&) const = default;
};

// Receive deltas are multiples of 250 µs.
inline constexpr int64_t kTwccDeltaMicros = 250;
// The reference time is a multiple of 64 ms, 24 bits wide.
inline constexpr int64_t kTwccReferenceMicros = 64000;

struct TwccFeedback {
  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;
  uint16_t base_sequence = 0;
  uint16_t packet_status_count = 0;
  uint32_t reference_time = 0;  // 24 bits, units of 64 ms
  uint8_t feedback_count = 0;   // the feedback packet count, wrapping at 256
  std::vector<TwccChunk> chunks;
  // One per received status (small or large delta), in status order, in units of 250 µs.
  // A received packet may have lost its delta to truncation: there can be fewer deltas
  // than received statuses, never more.
  std::vector<int32_t> deltas;

  // One reported packet: its sequence number (base + index, wrapping), status, and for a
  // received packet its delta when the packet carried one.
  struct Packet {
    uint16_t sequence;
    TwccStatus status;
    bool has_delta;
    int32_t delta;  // units of 250 µs; 0 without a delta
  };

  // Calls fn(const Packet&) for each of the `packet_status_count` statuses in order. The
  // chunks are expanded on the fly: nothing is allocated.
  template <class Fn>
  void ForEachPacket(Fn&& fn) const {
    uint32_t index = 0;
    size_t next_delta = 0;
    for (const TwccChunk& c : chunks) {
      for (uint32_t i = 0, n = c.size(); i < n && index < packet_status_count; ++i, ++index) {
        Packet p{uint16_t(base_sequence + index), c.at(i), false, 0};
        if ((p.status == TwccStatus::small_delta || p.status == TwccStatus::large_delta) &&
            next_delta < deltas.size()) {
          p.has_delta = true;
          p.delta = deltas[next_delta++];
        }
        fn(static_cast<const Packet&>(p));
      }
    }
  }

  // Parses one whole RTCP packet (header included) of type RTPFB, format 15.
  static Result<TwccFeedback> Parse(std::span<const uint8_t> packet);
  // Appends the packet, header and padding to a 32-bit boundary included. Fails when the
  // chunks, the deltas and the status count do not agree (a delta outside its symbol's
  // range, a missing delta, chunks that cover fewer statuses than the count).
  Status MarshalTo(std::vector<uint8_t>& out) const;
  Result<std::vector<uint8_t>> Marshal() const;

  bool operator==(const TwccFeedback&) const = default;
};

// One packet of a run handed to BuildTwccFeedback: whether it arrived and, if so, its
// receive delta in units of 250 µs.
struct TwccArrival {
  bool received = false;
  int32_t delta = 0;
};

// Builds feedback for packets with consecutive sequence numbers from `base_sequence`.
// Picks the symbols (small for 0..255, large otherwise) and the chunks (run-length for
// long runs, vectors otherwise). Fails on a delta outside the signed 16-bit range or
// more than 65535 packets; the caller starts a new feedback packet there.
Result<TwccFeedback> BuildTwccFeedback(uint32_t sender_ssrc, uint32_t media_ssrc,
                                       uint16_t base_sequence, uint32_t reference_time,
                                       uint8_t feedback_count,
                                       std::span<const TwccArrival> packets);

}  // namespace orvy::rtc
