// H.264 access units in Annex B form: their NAL units, and the rewrite every sent (and
// every received key) access unit goes through so that its SPS carries a colour
// description and the promise of no frame reordering. Pure and stateless.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "internal/h264/sps.h"

namespace orvy::h264 {

using Nal = std::span<const uint8_t>;

inline constexpr uint8_t kNalIdr = 5;
inline constexpr uint8_t kNalSps = 7;

// The NAL units between start codes, as views into `data`. Every zero byte before a start
// code is dropped (they are trailing_zero_8bits, not part of the unit); zeros at the very
// end stay in the last unit. Bytes before the first start code and empty units are left out.
std::vector<Nal> NALs(std::span<const uint8_t> data);

inline uint8_t Type(Nal unit) { return unit.empty() ? 0 : unit[0] & 0x1f; }

bool HasIDR(std::span<const uint8_t> access_unit);

// 00 00 00 01 before each unit.
std::vector<uint8_t> Join(std::span<const Nal> units);

// An encoder's output of NAL units each after a 4-byte big-endian length, as an Annex B
// access unit. A length that runs past the end stops the walk; the units before it stay.
std::vector<uint8_t> FromLengthPrefixed(std::span<const uint8_t> data);

struct RewrittenUnit {
  std::span<const uint8_t> original;
  std::optional<std::vector<uint8_t>> rewritten;  // only when an SPS changed
  SpsFacts facts;  // of the last SPS that parsed, as it came
  bool found = false;

  // The caller's own buffer when nothing needed rewriting.
  std::span<const uint8_t> bytes() const {
    return rewritten ? std::span<const uint8_t>(*rewritten) : original;
  }
};

// A malformed SPS is left as it is; the access unit never fails.
RewrittenUnit RewriteAccessUnit(std::span<const uint8_t> access_unit, std::optional<Colour> colour);

}  // namespace orvy::h264
