// Helpers shared by the fec tests and the fuzz target.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "internal/fec/decoder.h"
#include "internal/fec/packet.h"

namespace orvy::fec {

// A window into the decoder's bounded state.
struct DecoderProbe {
  static size_t Media(const Decoder& d) { return d.media_.size(); }
  static size_t Groups(const Decoder& d) { return d.groups_.size(); }
  static size_t Open(const Decoder& d) { return d.open_.size(); }
  static size_t ParityBytes(const Decoder& d) { return d.parity_bytes_; }
  static size_t Unsettled(const Decoder& d) { return d.unsettled_.size(); }
  static size_t GaveUp(const Decoder& d) { return d.gave_up_.size(); }
  // Parity data actually held, counted from the groups themselves.
  static size_t HeldParity(const Decoder& d) {
    // Sums the sizes without reading parity_bytes_, so a test can compare the two and notice a
    // counter that has drifted.
    size_t n = 0;
    for (const auto& [base, g] : d.groups_) {
      for (const auto& [i, data] : g.parity) n += data.size();
    }
    return n;
  }
};

// Keep pt below 128: in a block the marker shares its byte and takes the top bit.
inline Packet MakePacket(uint16_t seq, std::vector<uint8_t> payload, uint32_t ts = 0,
                         bool marker = false, uint8_t pt = 96) {
  Packet p;
  p.seq = seq;
  p.timestamp = ts;
  p.marker = marker;
  p.payload_type = pt;
  p.payload = SharedBytes(std::move(payload));
  return p;
}

// Draws one generator value per byte and keeps its low 8 bits. Changing n therefore shifts
// everything a test draws later from the same seed.
inline std::vector<uint8_t> RandomBytes(std::mt19937& rng, size_t n) {
  std::vector<uint8_t> b(n);
  for (auto& x : b) x = uint8_t(rng());
  return b;
}

// Payloads are compared by content, so a rebuilt packet equals the one sent even though its bytes
// live in another buffer.
inline bool SamePacket(const Packet& a, const Packet& b) {
  return a.seq == b.seq && a.timestamp == b.timestamp && a.marker == b.marker &&
         a.payload_type == b.payload_type &&
         std::vector<uint8_t>(a.payload.span().begin(), a.payload.span().end()) ==
             std::vector<uint8_t>(b.payload.span().begin(), b.payload.span().end());
}

}  // namespace orvy::fec
